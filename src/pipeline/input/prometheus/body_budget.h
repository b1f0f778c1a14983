// The room the bodies of the scrapes being read take together, shared by
// every scrape input of the process (BodyBudget()).
//
//   BodyBudget::Room room(budget, weakOwner);
//   while (reading) { if (!room.Grow(ctx, have + 1, onWait)) stop; read up to room.Held(); }
//   room.Release();                         // once the body is handed on
//
// Room is taken as a body's bytes arrive, a step (1 MiB) at a time, before
// the step is filled: what a target declares, or a compressed body might
// inflate to, takes nothing until it comes, and a target that trickles
// holds what it sent.
//
// Fairness and progress: the oldest body still arriving (the first room
// taken among those not yet filled) takes a step whenever the budget has
// one, so some body always reaches its end. Every other step leaves room
// for that body to grow to the body limit (64 MiB), and a step that takes
// a scrape past its share (16 MiB) leaves the reserve (64 MiB) free besides.
// So bodies past their share beside the oldest hold at most 128 MiB, the
// bodies within their share always have at least 64 MiB between them, and
// a body of up to 16 MiB waits for room only while other bodies within
// their first 16 MiB hold that (four or more read at once). Waiters are
// served in the order they came, among those a step can be given to.
//
// A scrape whose body is read but whose samples wait on a stalled output
// holds room nobody can use: while any scrape waits, such a holder (one
// whose owner has been away in its output kHandOnStall or longer) is asked
// to give its room back (Stallable::GiveBackStalled), dropping the rest of
// that scrape.
//
// Thread-safe; a Room is used by one task at a time, but a waiter of
// another task may release it through its owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"

namespace quorvand::pipeline::input::prometheus {

class BodyBudget {
 public:
  struct Limits {
    int64_t total;    // bytes all bodies take at most
    int64_t reserve;  // bytes a scrape past its share must leave free
    int64_t share;    // bytes a scrape takes without leaving the reserve
    int64_t step;     // bytes taken at a time
    int64_t body;     // bytes one body takes at most
  };
  static constexpr Limits kDefault{int64_t{256} << 20, int64_t{64} << 20, int64_t{16} << 20, int64_t{1} << 20,
                                   int64_t{64} << 20};
  // How long an owner away in its output counts as stalled for a waiter.
  static constexpr core::Duration kHandOnStall = std::chrono::seconds(5);

  // An owner of room that can give it back while it waits on its output.
  class Stallable {
   public:
    // Called from a scrape waiting for room, without the budget's lock:
    // when the owner's reading has waited on its output kHandOnStall or
    // longer, it drops the reading, releases its room and answers true.
    // Must not wait (an owner that is busy is not stalled).
    virtual bool GiveBackStalled() = 0;

   protected:
    ~Stallable() = default;
  };

  class Room {
   public:
    // owner may be empty (nothing to ask of it).
    Room(BodyBudget& budget, std::weak_ptr<Stallable> owner);
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Takes steps until the room holds at least `bytes`; waits while the
    // budget gives none. whileWaiting runs about every 50 ms of the wait,
    // and once at its start. False (nothing more taken) when ctx ends.
    bool Grow(const core::Context& ctx, int64_t bytes, const std::function<void()>& whileWaiting = nullptr);
    // Gives back the steps past those `bytes` fill.
    void Keep(int64_t bytes);
    // The body is whole at `bytes`: the steps past it go back, and the room
    // no longer counts as a body arriving.
    void Filled(int64_t bytes);
    // Gives every byte back.
    void Release();
    int64_t Held() const;

   private:
    friend class BodyBudget;
    BodyBudget& budget_;
    std::weak_ptr<Stallable> owner_;
    int64_t held_ = 0;  // guarded by budget_.mu_, as are the two below
    bool filled_ = false;
    bool listed_ = false;
    std::list<Room*>::iterator at_;
  };

  explicit BodyBudget(Limits limits = kDefault);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  const Limits& limits() const { return limits_; }
  // Bytes held by every room, and rooms holding any.
  int64_t Held() const;
  size_t Holders() const;
  // Scrapes waiting for a step right now.
  size_t Waiting() const;

 private:
  // Whether a step can go to room r now (mu_ held).
  bool fits(const Room& r) const;
  // Asks the owners of other rooms to give back what stalls (without mu_).
  void reclaimStalled(const Room* asking);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t held_ = 0;
  std::list<Room*> holders_;
  // Waiters by arrival: a waiter takes a step only when no earlier one
  // could take one.
  uint64_t nextTicket_ = 0;
  std::list<std::pair<uint64_t, const Room*>> waiters_;
};

// The budget shared by every scrape input of the process.
BodyBudget& ScrapeBodyBudget();

}  // namespace quorvand::pipeline::input::prometheus
