// The factory record and the pieces of a unit's build shared by the plan
// (factory.cpp), the volume databases (database.cpp) and the volume
// pipeline (instance.cpp). Not for use outside this package.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/database/handle.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/signal.h"
#include "pipeline/contracts.h"
#include "pipeline/definition.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/dir/reader_group.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/applogs/applogs.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/factories/applogs/applogs.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

namespace common = quorvand::pipeline::watcher::factories::applogs;

// Where a volume is read and where its databases live.
struct Resolved {
  std::string watchedRoot = {};
  std::string databaseRoot = {};
  std::string csiDir = {};  // CSI volumes only
};

// A per-volume store with its close.
class volumeAckDB {
 public:
  virtual ~volumeAckDB() = default;
  virtual file::db::FileAckDB& store() = 0;
  virtual std::shared_ptr<file::db::FileAckDB> shared() = 0;
  virtual core::Result<void> Close() = 0;
};

// What a unit's handler closes: the directory watcher, then (once the
// watcher's Done has come) the volume's database.
class watcherInstance final : public pipeline::StreamCloserWithTimeout,
                              public pipeline::AsyncStreamCloser,
                              public pipeline::DrainDeadlineAdvancer,
                              public pipeline::LossToldByOwner,
                              public pipeline::watcher::DoneHandler,
                              public std::enable_shared_from_this<watcherInstance> {
 public:
  ~watcherInstance() override;

  core::Result<void> Close() override;
  core::Result<void> DrainAndClose() override;
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  // The watcher's close begun without waiting; once the watcher's Done has
  // come, the database is released by a callback on that signal (no task
  // waits for it).
  void BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done) override;
  // Passed on to the directory watcher.
  void AdvanceDrainDeadline(core::WallTime by) override {
    if (w) pipeline::AdvanceDrainDeadlineOf(*w, by);
  }
  // Passed on to the directory watcher.
  void OwnerToldLoss() override {
    if (auto* t = dynamic_cast<pipeline::LossToldByOwner*>(w.get())) t->OwnerToldLoss();
  }
  // The directory watcher's Done; complete when there is no watcher.
  core::Signal Done() override;

  // Closes the per-volume store and SQLite handle, removes the handle's
  // configuration; never the shared store. Once.
  core::Result<void> releaseDatabase();

  std::shared_ptr<pipeline::StreamCloserWithTimeout> w;
  std::function<core::Signal()> wDone;  // the watcher's Done, when it has one
  std::shared_ptr<volumeAckDB> ackDB;
  std::optional<core::database::Handle> database;
  std::string databaseID;

 private:
  // What follows the watcher's close: the release, now or at its Done.
  void closed(core::Result<void> r, const std::function<void(core::Result<void>)>& done);

  std::mutex mu_;  // guards released_, releaseArmed_ and releaseWait_
  bool released_ = false;
  bool releaseArmed_ = false;
  core::Registration releaseWait_;
  core::Signal noWatcherDone_;
};

struct factory final : public pipeline::watcher::Factory, public std::enable_shared_from_this<factory> {
  Settings s;
  std::shared_ptr<core::kubernetes::api::ReadClient> kubeClient;      // cached
  std::shared_ptr<core::kubernetes::api::ReadClient> kubeClientLive;  // uncached
  std::shared_ptr<client::ListNode> nodes;
  core::Clock* clock = nullptr;
  pipeline::pipes::repeat::Settings repeat;
  pipeline::pipes::fold::Settings fold;
  pipeline::pipes::patterns::Settings patterns;
  core::metrics::Gauge* mRate = nullptr;
  std::unique_ptr<pipeline::watcher::LogLimiter> warned;
  std::shared_ptr<file::dir::ReaderSet> readers;

  std::string Name() const override { return std::string(kFactoryName); }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(std::shared_ptr<const pipeline::watcher::Object> object) override;

  // The unit's build.
  core::Result<std::shared_ptr<pipeline::watcher::Handler>> build(
      const std::shared_ptr<const client::PodInfo>& pod, const std::string& name,
      const DefinitionApplicationLogs& def, const client::VolumeInfo& volume,
      const std::vector<common::Configuration>& earlier);

  // The directories of the volume; nullopt: nothing to build.
  core::Result<std::optional<Resolved>> resolve(const client::PodInfo& pod, const DefinitionApplicationLogs& def,
                                                client::VolumeInfo volume);

  // The rest of the build over resolved directories; null: nothing to build.
  core::Result<std::shared_ptr<watcherInstance>> setup(const client::PodInfo& pod, const std::string& name,
                                                       const DefinitionApplicationLogs& def,
                                                       const client::VolumeInfo& volume,
                                                       const std::vector<common::Configuration>& earlier,
                                                       const Resolved& where);

  // The watched root of a CSI directory under the mount rule, and the
  // pattern ("match", "glob") that chose the CSI directory itself.
  std::pair<std::string, std::string> csiRoot(const std::string& csiDir, const std::string& glob,
                                              const Leaf<Regexp>& match) const;

  // Opens the volume's store into inst (on-volume forms only).
  core::Result<void> openDatabase(watcherInstance& inst, const client::PodInfo& pod,
                                  const DefinitionApplicationLogs& def, const client::VolumeInfo& volume,
                                  const Resolved& where);

  core::Clock& clk() const { return clock ? *clock : core::RealClock(); }
};

// The kubelet's UID of the pod (client::KubeletPodUID).
std::string kubeletUID(const client::PodInfo& pod);

// Phase Succeeded or Failed, or every container terminated (also none).
bool podEnded(const client::PodInfo& pod);

// The container mounting the volume, when exactly one does and the pod
// lists it.
const client::ContainerInfo* soleContainer(const client::PodInfo& pod, const client::VolumeInfo& volume);

// The volume pipeline's base fields and annotations.
struct EventBase {
  std::shared_ptr<pipeline::EventFields> fields;
  pipeline::EventAnnotations annotations;
};
EventBase eventBase(const factory& f, const client::PodInfo& pod, const DefinitionApplicationLogs& def,
                    const client::VolumeInfo& volume, const std::string& outputName, bool devNull);

// The file selection of a definition below root.
file::dir::Selection selection(const factory& f, const DefinitionApplicationLogs& def, const std::string& root,
                               const EventBase& base);

// The pipes of the table in their order.
pipeline::PipelineBuilder addPipes(const factory& f, pipeline::PipelineBuilder b, const client::PodInfo& pod,
                                   const DefinitionApplicationLogs& def, const client::VolumeInfo& volume,
                                   const EventBase& base, const std::string& watchedRoot);

// Moves the rows of an old ".quorvand.db" of the database root (opened as
// rootFD) into the raw store directory ".quorvand" (rawFD). Never fails;
// logs. The SQLite file is removed only once every row was saved.
void migrateRawAckDB(int rootFD, int rawFD, const std::string& databaseRoot, const std::string& volumeName,
                     const std::string& kubeletUID, core::Clock& clock);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
