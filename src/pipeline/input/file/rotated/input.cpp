#include "pipeline/input/file/rotated/input.h"

#include "core/log/logger.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/listing.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/input/file"); }

// Whether the process has said that compressed losses go uncounted.
std::atomic<bool> toldUncounted{false};

}  // namespace

namespace detail {
void ResetUncountedNoticeForTest() { toldUncounted.store(false); }
}  // namespace detail

Input::Input(Config cfg) : cfg_(std::move(cfg)), now_(&core::RealClock()) {
  filesOrdered_.reserve(1);
  liveDir_ = file::detail::DirOf(cfg_.Path);
  liveParentHash_ = file::ID(cfg_.Path, {}).ParentDirHash;
  liveName_ = baseName(cfg_.Path);
  folder_ = std::make_unique<logFolder>(liveDir_, cfg_.Root, cfg_.FollowLink, liveParentHash_, cfg_.Owner, *now_);
}

Input::~Input() {
  rescanStop_.Close();
  leaveTicker();
}

core::Result<std::shared_ptr<Input>> New(Config cfg) {
  applyDefaults(cfg);
  // Handed logs stay the caller's: it closes them after New, whatever New
  // answers, so nothing here closes them.
  if (auto ok = Validate(cfg); !ok) return core::Fail(ok.error());

  auto* lookup = dynamic_cast<db::ContentLookup*>(cfg.AckDB);
  const bool keepsDirectories = lookup != nullptr && lookup->KeepsDirectories();
  if (!cfg.CompressedPattern.IsNull() && !keepsDirectories) {
    if (!toldUncounted.exchange(true)) {
      logger().Info().Printf(
          "losses to compressed rotated generations are not counted: the ack database keeps no directories "
          "([general] fileInputUseParentDirHash = false), and cannot find the generation a copy was made of");
    }
    cfg.CompressedPattern = core::regexpx::Regexp();
    lookup = nullptr;
  }

  // Lent for this call only: the input keeps no view of them.
  const std::span<const pipeline::OpenLog> inherited = cfg.Inherited;
  cfg.Inherited = {};
  std::shared_ptr<Input> in(new Input(std::move(cfg)));
  in->lookup_ = lookup;
  if (!in->cfg_.CompressedPattern.IsNull()) in->ownIDs_.emplace();

  auto* states = dynamic_cast<db::RowStates*>(in->cfg_.AckDB);
  if (states != nullptr && states->KeepsStates() && keepsDirectories) in->states_ = states;

  if (auto ok = in->inherit(inherited); !ok) return core::Fail(ok.error());
  return in;
}

}  // namespace quorvand::pipeline::input::file::rotated
