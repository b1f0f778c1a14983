/*
 * Adapts the settings store and the acknowledgement database to the journal input's two
 * position-store interfaces. Each adapter holds a shared reference to what it wraps and forwards
 * reads and writes with the arguments unchanged; it adds no lock, cache or retry, so errors reach
 * the caller as the wrapped object gave them. Both give the address of the wrapped object, not
 * their own, as the saver key.
 */
#include "pipeline/input/journald/stores.h"

namespace quorvand::pipeline::input::journald {
namespace {

class settingsStore final : public HostJournaldStore {
 public:
  explicit settingsStore(std::shared_ptr<settings::Store> s) : s_(std::move(s)) {}
  core::Result<std::string> GetString(const core::Context& ctx, const std::string& key) override {
    return s_->GetString(ctx, key);
  }
  core::Result<uint64_t> GetUInt64(const core::Context& ctx, const std::string& key) override {
    return s_->GetUInt64(ctx, key);
  }
  core::Result<void> SaveString(const core::Context& ctx, const std::string& key, const std::string& v) override {
    return s_->SaveString(ctx, key, v);
  }
  core::Result<void> SaveUInt64(const core::Context& ctx, const std::string& key, uint64_t v) override {
    return s_->SaveUInt64(ctx, key, v);
  }
  // Two adapters made over one settings store return the same key, so a caller that groups saves
  // by key sees one store.
  const void* SaverKey() const override { return s_.get(); }

 private:
  std::shared_ptr<settings::Store> s_;
};

// The key is cast to FileAckDB before it turns into a void pointer, because the address of an
// object can depend on the class it is seen as.
class ackDBStore final : public ContainerJournaldAckDB {
 public:
  explicit ackDBStore(std::shared_ptr<file::db::AckDB> db) : db_(std::move(db)) {}
  core::Result<SavedPos> GetJournaldPosForOutput(const std::string& name, const std::string& output) override {
    auto p = db_->GetJournaldPosForOutput(name, output);
    if (!p) return core::Fail(p.error());
    // SavedPos is filled by position, so this order has to follow the order of its members.
    return SavedPos{p->BootID, p->MonotonicUsec, p->RealtimeUsec};
  }
  core::Result<void> SaveJournaldPosForOutput(const std::string& name, const std::string& output,
                                              const std::string& bootID, uint64_t monotonicUsec,
                                              uint64_t realtimeUsec) override {
    return db_->SaveJournaldPosForOutput(name, output, bootID, monotonicUsec, realtimeUsec);
  }
  // The files' positions of the same database are written by that task too:
  // one task per database, however many containers log to the journal.
  const void* SaverKey() const override { return static_cast<const file::db::FileAckDB*>(db_.get()); }

 private:
  std::shared_ptr<file::db::AckDB> db_;
};

}  // namespace

std::shared_ptr<HostJournaldStore> HostStoreOf(std::shared_ptr<settings::Store> store) {
  return std::make_shared<settingsStore>(std::move(store));
}
std::shared_ptr<ContainerJournaldAckDB> ContainerStoreOf(std::shared_ptr<file::db::AckDB> db) {
  return std::make_shared<ackDBStore>(std::move(db));
}

}  // namespace quorvand::pipeline::input::journald
