#include "pipeline/input/journald/input.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/database/errors.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/errors.h"
#include "pipeline/field_names.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/input/journald/checkpoint.h"
#include "pipeline/stop.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::journald {
namespace {

using namespace std::chrono_literals;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/journald");
  return l;
}

constexpr const char* kBootIDKey = "journald_bootid";
constexpr const char* kRealtimeKey = "journald_realtimeusec";
constexpr const char* kMonotonicKey = "journald_monotonicusec";

std::atomic<uint64_t> inputCount{0};

std::string localTimeText(core::WallTime t) {
  static const core::timefmt::Layout kLayout("2006-01-02 15:04:05.999999999 -0700 MST");
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  core::timefmt::Zone zone = core::timefmt::UTCZone();
  if (::localtime_r(&secs, &local) != nullptr) {
    zone.Offset = static_cast<int>(local.tm_gmtoff);
    zone.Name = local.tm_zone != nullptr ? local.tm_zone : "";
  }
  return kLayout.Format(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), zone);
}

std::string posText(const ackData& d) {
  return "{" + d.bootID + " " + std::to_string(d.realtimeUsec) + " " + std::to_string(d.monotonicUsec) + " " +
         std::to_string(d.seq) + " " + d.stream + "}";
}

const std::string* field(const Entry& e, const char* name) {
  auto it = e.Fields.find(name);
  return it == e.Fields.end() ? nullptr : &it->second;
}

std::string fieldOr(const Entry& e, const char* name) {
  const std::string* v = field(e, name);
  return v ? *v : std::string();
}

// The value moved out of the entry ("" when absent); read each field once.
std::string take(Entry& e, const char* name) {
  auto it = e.Fields.find(name);
  return it == e.Fields.end() ? std::string() : std::move(it->second);
}

bool isDir(const std::string& p, bool* statFailed) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (statFailed) *statFailed = true;
    return false;
  }
  return S_ISDIR(st.st_mode);
}

core::Error readFailed(const core::Error& err) {
  return core::Error::Wrap(ErrReadFailed.Message() + ": " + err.Message(), core::Error::Join({ErrReadFailed, err}));
}

// What the acknowledgements need; shared with the payloads of the events,
// which may outlive the input.
//
// A write to the store can hang for as long as its disk does, and an
// acknowledgement arrives on the output's task that hands out every
// acknowledgement: so the position is written by the store's saver task,
// never by whoever acknowledges. The latest position acknowledged waits
// there (it replaces one not yet written), at most one save is queued, and
// a position is only ever one whose events were all acknowledged.
struct ackSide : std::enable_shared_from_this<ackSide> {
  std::mutex ackMu;  // guards the fields down to `saveEnded`
  checkpoint cp;
  std::optional<core::SteadyTime> lastAckWriteTime;
  // The position to write next, and whether a save for it is queued.
  std::optional<ackData> wish;
  bool queued = false;
  // Positions handed to the saver, counted, and how many were written (or
  // failed) since.
  uint64_t wishSeq = 0;
  uint64_t savedSeq = 0;
  std::condition_variable saveEnded;
  std::atomic<bool> closed{false};

  core::Clock* clock = nullptr;
  std::string containerID;
  std::string ackKey;
  std::string output;
  core::Duration ackWriteInterval{0};
  std::shared_ptr<HostJournaldStore> store;
  std::shared_ptr<ContainerJournaldAckDB> ackDB;

  core::Result<void> savePos(const ackData& d) {
    if (containerID.empty()) {
      if (!store) return core::Fail("no store for the journal position");
      auto ctx = core::Background();
      if (auto r = store->SaveString(ctx, kBootIDKey, d.bootID); !r) return r;
      if (auto r = store->SaveUInt64(ctx, kRealtimeKey, d.realtimeUsec); !r) return r;
      return store->SaveUInt64(ctx, kMonotonicKey, d.monotonicUsec);
    }
    if (!ackDB) return core::Fail("no acknowledgement database for the journal position");
    return ackDB->SaveJournaldPosForOutput(ackKey, output, d.bootID, d.monotonicUsec, d.realtimeUsec);
  }

  // The store the saves go to: its saver task writes them in order.
  const void* storeKey() const {
    if (containerID.empty()) return store ? store->SaverKey() : nullptr;
    return ackDB ? ackDB->SaverKey() : nullptr;
  }

  // Under ackMu: the last position becomes the one to write. True when a
  // save must be queued for it; the count of positions handed over is
  // *seq.
  bool wishLastLocked(uint64_t* seq = nullptr) {
    if (!cp.last()) return false;
    wish = *cp.last();
    ++wishSeq;
    if (seq != nullptr) *seq = wishSeq;
    // The interval counts from the hand-over: a write that fails makes the
    // next advance try again at once.
    lastAckWriteTime = clock->Steady();
    if (queued) return false;
    queued = true;
    return true;
  }

  // Without ackMu. `leisurely`: nobody waits for it, so the saver may
  // gather it with other saves of its store.
  void postSave(bool leisurely) {
    std::function<void()> save = [self = shared_from_this()] { self->runSave(); };
    if (file::reader::saver::Post(storeKey(), save, leisurely)) return;
    // No saver task to be had: written here, as before there were any.
    runSave();
  }

  void runSave() {
    std::optional<ackData> d;
    uint64_t seq = 0;
    {
      std::lock_guard lk(ackMu);
      queued = false;
      d = std::exchange(wish, std::nullopt);
      seq = wishSeq;
    }
    if (!d) return;
    core::Result<void> r = core::Ok();
    try {
      r = savePos(*d);
    } catch (const std::exception& e) {
      r = core::Fail(std::string("the write ended with an exception: ") + e.what());
    }
    {
      std::lock_guard lk(ackMu);
      if (!r) {
        logger().Warn().Printf("Failed to save pos={} to ack database. {}", posText(*d), r.error().Message());
        if (!queued) lastAckWriteTime.reset();
      }
      savedSeq = std::max(savedSeq, seq);
    }
    saveEnded.notify_all();
  }

  void ackEvent(const ackData& d) {
    {
      std::lock_guard lk(ackMu);
      if (!cp.acknowledge(d)) return;
      if (lastAckWriteTime && clock->Steady() - *lastAckWriteTime < ackWriteInterval &&
          !closed.load(std::memory_order_acquire))
        return;
      if (!wishLastLocked()) return;
    }
    postSave(true);
  }

  // Writes the last position acknowledged and waits until it is written:
  // during a stop, no longer than the stop's deadline (a write that hangs
  // is written when the store answers, or not at all).
  void persist() {
    uint64_t want = 0;
    bool post = false;
    {
      std::lock_guard lk(ackMu);
      post = wishLastLocked(&want);
      if (want == 0) return;
    }
    // A save queued before is waited for now: not gathered any longer.
    if (post)
      postSave(false);
    else
      file::reader::saver::Hurry(storeKey());
    std::unique_lock lk(ackMu);
    auto done = [&] { return savedSeq >= want; };
    if (std::optional<core::WallTime> by = pipeline::StopDeadline()) {
      const auto left = *by - core::RealClock().Now();
      if (left > core::Duration::zero()) saveEnded.wait_for(lk, left, done);
      return;
    }
    saveEnded.wait(lk, done);
  }
};

class journalAck final : public AckPayload {
 public:
  journalAck(std::shared_ptr<ackSide> side, ackData d) : side_(std::move(side)), d_(std::move(d)) {}
  static void Run(const AckValue& v) {
    if (auto* self = v.Object.As<journalAck>()) self->side_->ackEvent(self->d_);
  }

 private:
  std::shared_ptr<ackSide> side_;
  ackData d_;
};

class input final : public Input, public Closer, public AckWaiter, public AckPersister {
 public:
  explicit input(InputOptions o) : ack_(std::make_shared<ackSide>()) {
    clock_ = o.Clock ? o.Clock : &core::RealClock();
    path_ = std::move(o.Path);
    repick_ = std::move(o.Repick);
    polling_ = o.Polling;
    startFrom_ = o.StartFrom;
    factory_ = std::move(o.Factory);
    maxField_ = o.MaxFieldBytes;
    reopenInterval_ = o.ReopenInterval.count() == 0 ? core::Duration(1h) : o.ReopenInterval;
    containerID_ = std::move(o.ContainerID);
    annotations_ = std::move(o.Annotations);
    if (annotations_.Source.empty()) {
      if (containerID_.empty()) {
        annotations_.Source = path_;
        sourceIsPath_ = true;
      } else {
        annotations_.Source = "journald";
      }
    }
    fields_ = o.Fields ? std::make_shared<EventFields>(*o.Fields) : std::make_shared<EventFields>();
    if (o.WriterUID != -1) writerUID_ = std::to_string(o.WriterUID);
    rootless_ = o.RootlessUID > 0;
    ack_->ackKey = rootless_ ? containerID_ + "@uid" + std::to_string(o.RootlessUID) : containerID_;
    ackID_ = "journald/" + containerID_ + "#" + std::to_string(inputCount.fetch_add(1) + 1);
    ack_->clock = clock_;
    ack_->containerID = containerID_;
    ack_->output = std::move(o.Output);
    ack_->ackWriteInterval = o.AckWriteInterval;
    ack_->store = std::move(o.Store);
    ack_->ackDB = std::move(o.AckDB);
  }

  ~input() override { (void)Close(); }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    {
      std::lock_guard lk(readerMu_);
      (void)createJournalReader(ctx);
    }
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = polling_;
    conf->MaxPolling = polling_ * 8;
    std::lock_guard lk(readerMu_);
    conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string Name() const override { return "journald"; }

  core::Result<void> Close() override {
    std::lock_guard lk(readerMu_);
    if (ack_->closed.load()) return core::Ok();
    closeReader();
    ack_->closed.store(true, std::memory_order_release);
    return core::Ok();
  }

  bool IsFullyAcked() override {
    std::lock_guard lk(ack_->ackMu);
    return ack_->cp.pending() == 0;
  }

  void PersistAckState() override { ack_->persist(); }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::lock_guard lk(readerMu_);
    for (;;) {
      if (ack_->closed.load(std::memory_order_acquire)) return core::Fail(ErrExhausted);
      if (ctx.Done()) {
        closeReader();
        return core::Fail(*ctx.Err());
      }
      if (reader_ && clock_->Steady() - openedAt_ > reopenInterval_) closeReader();
      if (!reader_ && !createJournalReader(ctx)) {
        if (ctx.Closing)
          return core::Fail(core::Error::Wrap(ErrReadFailed.Message() + ": cannot open the journal at " + path_,
                                              ErrReadFailed));
        return core::Fail(ErrNoData);
      }
      auto n = reader_->Next();
      if (!n) {
        closeReader();
        return core::Fail(ctx.Closing ? readFailed(n.error()) : n.error());
      }
      if (*n == 0) {
        reachedEnd_ = true;
        if (skippedFields_ != 0) {
          logger().Warn().Printf("left out {} unreadable fields of the journal entries in {} (damaged files)",
                                 skippedFields_, path_);
          skippedFields_ = 0;
        }
        if (ctx.Closing) return core::Fail(ErrNoData);
        if (auto w = reader_->Wait(1s); !w) {
          closeReader();
          logger().Warn().Printf("failed to wait a journald changes. {}", w.error().Message());
        }
        return core::Fail(ErrNoData);
      }
      auto got = reader_->GetEntry();
      if (!got || !*got) {
        core::Error err = got ? core::Error("no entry returned") : got.error();
        closeReader();
        return core::Fail(ctx.Closing ? readFailed(err) : err);
      }
      Entry& e = **got;
      skippedFields_ += e.Skipped;
      scannedUsec_ = e.RealtimeUsec;
      scannedCursor_ = e.Cursor;
      if (!belongs(e)) continue;
      if (!e.Cut.empty() || !e.CutToBudget.empty()) noteCut(e);

      std::string stream;
      if (!containerID_.empty()) stream = fieldOr(e, "PRIORITY") == "3" ? "stderr" : "stdout";
      ackData d{e.BootID, e.RealtimeUsec, e.MonotonicUsec, ++readSeq_, stream};
      ackRead_ = d;
      bool overflow;
      {
        std::lock_guard ak(ack_->ackMu);
        overflow = ack_->cp.read(d);
      }
      if (overflow) notePendingOverflow();
      return makeEvent(ctx, e, std::move(d));
    }
  }

 private:
  bool belongs(const Entry& e) {
    const std::string* id = field(e, "CONTAINER_ID_FULL");
    if (containerID_.empty()) return id == nullptr;
    if (id == nullptr || *id != containerID_) return false;
    if (writerUID_.empty()) return true;
    std::string uid = fieldOr(e, "_UID");
    if (uid == writerUID_) return true;
    if (!warnedWriter_) {
      warnedWriter_ = true;
      logger().Warn().Printf("skipping journal entries of container {} written by uid {}, its engine writes as uid {}",
                             containerID_, core::text::Quote(uid), writerUID_);
    }
    return false;
  }

  // The entry is used up: its values move into the event.
  std::unique_ptr<Event> makeEvent(const Context& ctx, Entry& e, ackData d) {
    auto ev = std::make_unique<Event>();
    ev->Time = pipeline::Time(std::chrono::microseconds(e.RealtimeUsec));
    ev->BaseFields = fields_;
    ev->Annotations = annotations_;
    auto fields = std::make_shared<EventFields>();
    if (!containerID_.empty()) {
      ev->AckID = ackID_ + "/" + d.stream;
      fields->V.insert_or_assign("stream", d.stream);
      bool partial = fieldOr(e, "CONTAINER_PARTIAL_MESSAGE") == "true";
      std::string msg = take(e, "MESSAGE");
      if (!partial && (msg.empty() || msg.back() != '\n')) msg += '\n';
      ev->Message = std::move(msg);
      ev->EventFields = std::move(fields);
      ev->SetAckFunc(&journalAck::Run, AckValue{MakeAckPayload<journalAck>(ack_, std::move(d)), 0});
      return ev;
    }
    ev->SetAckFunc(&journalAck::Run, AckValue{MakeAckPayload<journalAck>(ack_, std::move(d)), 0});
    ev->AckID = ackID_;
    // Emitter and writer first: they read fields that move into the event below.
    const std::string* transport = field(e, "_TRANSPORT");
    const std::string* sid = field(e, "_STREAM_ID");
    if (transport && *transport == "kernel") {
      ev->Emitter = "kernel/" + e.BootID;
    } else if (transport && *transport == "stdout" && sid && !sid->empty()) {
      ev->Emitter = "stdout/" + e.BootID + "/" + fieldOr(e, "_PID") + "/" + *sid + "/" + fieldOr(e, "SYSLOG_IDENTIFIER");
    } else {
      ev->Emitter = std::move(e.Cursor);
    }
    ev->Writer = writerOf(e);
    ev->Message = take(e, "MESSAGE");
    if (ctx.OutputName.starts_with("elasticsearch")) {
      static const std::pair<const char*, const char*> kDotted[] = {
          {"log.syslog.priority", "PRIORITY"},        {"log.syslog.appname", "SYSLOG_IDENTIFIER"},
          {"log.syslog.facility.code", "SYSLOG_FACILITY"}, {"log.syslog.procid", "SYSLOG_PID"},
          {"systemd.unit", "_SYSTEMD_UNIT"},          {"systemd.user_unit", "_SYSTEMD_USER_UNIT"},
          {"process.name", "_COMM"}};
      for (auto [name, from] : kDotted) {
        std::string v = take(e, from);
        if (!v.empty()) fields->V.insert_or_assign(name, std::move(v));
      }
    } else {
      // In name order, so that each name lands at the end of the map.
      const syslogNames& n = names();
      fields->V.insert_or_assign("priority", take(e, "PRIORITY"));
      if (std::string v = take(e, "_COMM"); !v.empty()) fields->V.insert_or_assign(n.comm, std::move(v));
      fields->V.insert_or_assign(n.component, take(e, "SYSLOG_IDENTIFIER"));
      fields->V.insert_or_assign(n.facility, take(e, "SYSLOG_FACILITY"));
      fields->V.insert_or_assign(n.pid, take(e, "SYSLOG_PID"));
      std::string uid = take(e, "_UID");
      fields->V.insert_or_assign(n.uid, uid.empty() ? std::string("-") : std::move(uid));
      if (std::string v = take(e, "_SYSTEMD_UNIT"); !v.empty()) fields->V.insert_or_assign("systemd_unit", std::move(v));
    }
    ev->EventFields = std::move(fields);
    return ev;
  }

  static std::string writerOf(const Entry& e) {
    static const char* kWriterFields[] = {"_SYSTEMD_UNIT", "_SYSTEMD_USER_UNIT", "SYSLOG_IDENTIFIER",
                                          "_COMM",         "_PID",               "SYSLOG_PID",
                                          "PRIORITY",      "SYSLOG_FACILITY",    "_TRANSPORT"};
    const std::string* vs[std::size(kWriterFields)];
    size_t total = 0;
    for (size_t i = 0; i < std::size(kWriterFields); ++i) {
      vs[i] = field(e, kWriterFields[i]);
      total += 4 + (vs[i] ? vs[i]->size() : 0);
    }
    std::string w;
    w.reserve(total + 16);
    for (const std::string* v : vs) {
      char len[24];
      auto [end, ec] = std::to_chars(len, len + sizeof len, v ? v->size() : size_t{0});
      (void)ec;
      w.append(len, end);
      w += ':';
      if (v) w += *v;
    }
    return w;
  }

  // The syslog field names for the separator in force.
  struct syslogNames {
    std::string sep, comm, component, facility, pid, uid;
  };
  const syslogNames& names() {
    std::string_view sep = FieldsSeparator();
    if (names_.comm.empty() || names_.sep != sep) {
      names_.sep = std::string(sep);
      auto name = [&](const char* last) { return "syslog" + names_.sep + last; };
      names_ = {names_.sep, name("comm"), name("component"), name("facility"), name("pid"), name("uid")};
    }
    return names_;
  }

 private:
  // A writer may log a buffer of any size as one field: each cut is said
  // with the unit that wrote it, a few a minute in full and the rest summed
  // up.
  void noteCut(const Entry& e) {
    // What the fields of an entry but its message may hold together.
    const size_t shared = (JournalOptions::kEntryFieldsBudget - 1) * maxField_;
    const std::string budget = std::to_string(shared) + " bytes of fields besides the message (" +
                               std::to_string(JournalOptions::kEntryFieldsBudget - 1) + " x fileInputLineMaxSize)";
    if (!cuts_) {
      cuts_ = std::make_unique<ReportLimiter>(
          logger(), *clock_, "journal fields cut at " + std::to_string(maxField_) + " bytes in " + path_);
      budgetCuts_ = std::make_unique<ReportLimiter>(
          logger(), *clock_, "journal fields cut to their share of their entry's " + budget + " in " + path_);
    }
    std::string unit;
    if (!containerID_.empty()) {
      unit = "container " + containerID_;
    } else {
      for (const char* name : {"_SYSTEMD_UNIT", "_SYSTEMD_USER_UNIT", "SYSLOG_IDENTIFIER", "_COMM"}) {
        if (const std::string* v = field(e, name); v && !v->empty()) {
          unit = *v;
          break;
        }
      }
      if (unit.empty()) unit = "without a unit";
    }
    for (const std::string& name : e.Cut) {
      if (!cuts_->Admit()) continue;
      logger().Warn().Printf("journal entry of {}: field {} is longer than {} bytes (fileInputLineMaxSize), cut there",
                             core::text::Quote(unit), name, maxField_);
    }
    for (const std::string& name : e.CutToBudget) {
      if (!budgetCuts_->Admit()) continue;
      const auto it = e.Fields.find(name);
      logger().Warn().Printf(
          "journal entry of {}: field {} cut to {} bytes, what its entry's {} had left for it (other fields took the "
          "rest)",
          core::text::Quote(unit), name, it == e.Fields.end() ? 0 : it->second.size(), budget);
    }
  }

  void notePendingOverflow() {
    if (!reachedEnd_) {
      if (toldPending_) return;
      toldPending_ = true;
      logger().Info().Printf(
          "journal checkpoint of {} waits on more than {} unacknowledged entries while reading the journal up to its "
          "end, no longer waiting on the oldest",
          core::text::Quote(ackID_), checkpoint::kMaxPending);
      return;
    }
    if (warnedPending_) return;
    warnedPending_ = true;
    logger().Warn().Printf(
        "journal checkpoint of {} waits on more than {} unacknowledged entries, no longer waiting on the oldest",
        core::text::Quote(ackID_), checkpoint::kMaxPending);
  }

  void closeReader() {
    if (reader_) (void)reader_->Close();
    reader_.reset();
  }

  const core::log::L& loudOrQuiet() const { return firstInitialization_ ? logger().Warn() : logger().Debug(); }

  // Under readerMu_.
  bool createJournalReader(const Context& ctx) {
    if (reader_) {
      openedAt_ = clock_->Steady();
      return true;
    }
    bool ok = openJournal();
    if (!ok && !failedSince_) failedSince_ = clock_->Steady();
    std::optional<std::string> other = repicked(ok);
    bool result = ok;
    if (other) {
      bool move = false;
      if (ok) {
        if (!atEnd(ctx)) {
          logger().Debug().Printf("journald writes to {} now, reading what is left in {} first", *other, path_);
          closeReader();
          result = openJournal();
        } else {
          move = true;
        }
      } else {
        bool stillDir = isDir(path_, nullptr);
        if (stillDir && clock_->Steady() - *failedSince_ < reopenInterval_) {
          result = false;
        } else {
          move = true;
        }
      }
      if (move) {
        closeReader();
        moveTo(*other);
        result = openJournal();
      }
    }
    if (result) {
      failedSince_.reset();
      openedAt_ = clock_->Steady();
    } else if (!failedSince_) {
      failedSince_ = clock_->Steady();
    }
    firstInitialization_ = false;
    return result;
  }

  bool openJournal() {
    bool statFailed = false;
    if (!isDir(path_, &statFailed)) {
      if (statFailed)
        loudOrQuiet().Printf("cannot get stat of the path {}", path_);
      else
        loudOrQuiet().Printf("path {} is not a dir", path_);
      return false;
    }
    auto r = factory_(path_);
    if (!r) {
      loudOrQuiet().Printf("failed to open a journal on {}. {}", path_, r.error().Message());
      return false;
    }
    reader_ = std::move(*r);
    // libsystemd passes over a file it cannot open without a word: say so,
    // once for each file as it stands.
    for (auto& [file, why] : UnopenableFiles(path_, filesLookedAt_))
      logger().Warn().Printf("cannot open the journal file {}, its entries are not read. {}", file, why);
    if (rootless_ && !writerUID_.empty()) {
      for (const std::string& m : {"CONTAINER_ID_FULL=" + containerID_, "_UID=" + writerUID_}) {
        if (auto a = reader_->AddMatch(m); !a) {
          logger().Warn().Printf("failed to match the journal on {} for container {}. {}", path_, containerID_,
                                 a.error().Message());
          closeReader();
          return false;
        }
      }
    }
    if (!seekJournal()) {
      // Reading from the oldest entry would resend the whole journal after
      // one failed read of the store: this opening fails, the next loads
      // the position again.
      closeReader();
      return false;
    }
    return true;
  }

  // Loads the saved position; false when it cannot be read.
  bool loadPosition() {
    auto ctx = core::Background();
    auto empty = [](const core::Error& e) { return core::Is(e, core::database::EndOfData); };
    ackData d;
    if (containerID_.empty()) {
      if (!ack_->store) return true;
      auto boot = ack_->store->GetString(ctx, kBootIDKey);
      if (!boot && !empty(boot.error())) {
        logger().Warn().Printf("failed to read boot id from ack db. {}", boot.error().Message());
        return false;
      }
      auto mono = ack_->store->GetUInt64(ctx, kMonotonicKey);
      if (!mono && !empty(mono.error())) {
        logger().Warn().Printf("failed to read monotonicusec from ack db. {}", mono.error().Message());
        return false;
      }
      auto real = ack_->store->GetUInt64(ctx, kRealtimeKey);
      if (!real && !empty(real.error())) {
        logger().Warn().Printf("failed to read realtimeusec from ack db. {}", real.error().Message());
        return false;
      }
      d.bootID = boot ? *boot : "";
      d.monotonicUsec = mono ? *mono : 0;
      d.realtimeUsec = real ? *real : 0;
    } else {
      if (!ack_->ackDB) return true;
      auto p = ack_->ackDB->GetJournaldPosForOutput(ack_->ackKey, ack_->output);
      if (!p && !empty(p.error())) {
        logger().Warn().Printf("failed to read boot id from ack db. {}", p.error().Message());
        return false;
      }
      if (p) {
        d.bootID = p->BootID;
        d.monotonicUsec = p->MonotonicUsec;
        d.realtimeUsec = p->RealtimeUsec;
      }
    }
    if (!d.bootID.empty() || d.monotonicUsec != 0 || d.realtimeUsec != 0) ackRead_ = d;
    return true;
  }

  // Positions the new reader; false only when the saved position could
  // not be loaded.
  bool seekJournal() {
    if (!ackRead_ && !loadPosition()) return false;
    if (!ackRead_) {
      if (!startFrom_) return true;
      std::string when = localTimeText(*startFrom_);
      logger().Debug().Printf("seeking to {}", when);
      auto usec = std::chrono::duration_cast<std::chrono::microseconds>(startFrom_->time_since_epoch()).count();
      if (auto r = reader_->SeekRealTimeUsec(static_cast<uint64_t>(std::max<int64_t>(0, usec))); !r)
        logger().Debug().Printf("failed to seek to {}. {}", when, r.error().Message());
      return true;
    }
    uint64_t at = ackRead_->realtimeUsec;
    logger().Debug().Printf("seeking to {}", at);
    if (auto r = reader_->SeekRealTimeUsec(at); !r) {
      logger().Warn().Printf("failed to seek to {}. {}", at, r.error().Message());
      return true;
    }
    auto n = reader_->Next();
    if (!n || *n == 0) return true;
    auto e = reader_->GetEntry();
    if (!e || !*e) return true;
    // The saved entry is still there: the reader stays on it and the next
    // Next moves past it. Otherwise the next Next gives the first entry at
    // or after its time.
    if ((*e)->RealtimeUsec != at) (void)reader_->SeekRealTimeUsec(at);
    return true;
  }

  std::optional<std::string> repicked(bool ok) {
    if (!repick_) return std::nullopt;
    if (pickedAt_ && clock_->Steady() - *pickedAt_ < reopenInterval_) {
      if (ok || isDir(path_, nullptr)) return std::nullopt;
    }
    pickedAt_ = clock_->Steady();
    auto r = repick_(path_);
    if (!r) {
      logger().Debug().Printf("keeping the journal at {}: {}", path_, r.error().Message());
      return std::nullopt;
    }
    if (*r == path_) return std::nullopt;
    return *r;
  }

  bool atEnd(const Context& ctx) {
    bool skipping = false;
    if (scannedUsec_ != 0) {
      if (!reader_->SeekRealTimeUsec(scannedUsec_)) return false;
      skipping = true;
    }
    for (;;) {
      if (ctx.Done()) return false;
      auto n = reader_->Next();
      if (!n) return false;
      if (*n == 0) return true;
      auto e = reader_->GetEntry();
      if (!e || !*e) return false;
      if (skipping) {
        if ((*e)->RealtimeUsec == scannedUsec_) {
          if ((*e)->Cursor == scannedCursor_) skipping = false;
          continue;
        }
        skipping = false;
      }
      if (belongsQuietly(**e)) return false;
    }
  }

  // The membership rule without the foreign-writer warning.
  bool belongsQuietly(const Entry& e) const {
    const std::string* id = field(e, "CONTAINER_ID_FULL");
    if (containerID_.empty()) return id == nullptr;
    if (id == nullptr || *id != containerID_) return false;
    return writerUID_.empty() || fieldOr(e, "_UID") == writerUID_;
  }

  void moveTo(const std::string& dir) {
    if (firstInitialization_)
      logger().Debug().Printf("reading the journal at {} instead of {}, the newest", dir, path_);
    else
      logger().Info().Printf("journald moved: reading the journal at {} instead of {}, from the last entry read", dir,
                             path_);
    path_ = dir;
    scannedUsec_ = 0;
    scannedCursor_.clear();
    failedSince_.reset();
    if (sourceIsPath_) annotations_.Source = dir;
  }

  core::Clock* clock_;
  std::shared_ptr<ackSide> ack_;

  std::mutex readerMu_;  // the reader and every field below
  std::string path_;
  RepickFunc repick_;
  bool sourceIsPath_ = false;
  EventAnnotations annotations_;
  std::shared_ptr<EventFields> fields_;
  core::Duration polling_{0};
  std::optional<core::WallTime> startFrom_;
  ReaderFactory factory_;
  size_t maxField_ = 0;
  std::unique_ptr<ReportLimiter> cuts_;  // made at the first cut
  std::unique_ptr<ReportLimiter> budgetCuts_;
  core::SteadyTime openedAt_{};
  core::Duration reopenInterval_{0};
  std::string ackID_;
  uint64_t readSeq_ = 0;
  std::optional<ackData> ackRead_;
  bool reachedEnd_ = false;
  bool toldPending_ = false, warnedPending_ = false;
  bool firstInitialization_ = true;
  std::unique_ptr<JournalReader> reader_;
  uint64_t skippedFields_ = 0;  // left out since the last report
  std::map<std::string, FileStamp> filesLookedAt_;
  uint64_t scannedUsec_ = 0;
  std::string scannedCursor_;
  std::optional<core::SteadyTime> pickedAt_;
  std::optional<core::SteadyTime> failedSince_;
  std::string containerID_;
  std::string writerUID_;
  bool warnedWriter_ = false;
  bool rootless_ = false;
  syslogNames names_;
};

}  // namespace

std::shared_ptr<Input> NewInput(InputOptions o) { return std::make_shared<input>(std::move(o)); }

}  // namespace quorvand::pipeline::input::journald
