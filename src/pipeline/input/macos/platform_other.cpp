// The platform readers where macOS is not: every one reports that the
// macOS inputs run on macOS only.
#if !defined(__APPLE__)

#include "pipeline/input/macos/platform.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace {

class noBoot final : public bootReader {
 public:
  core::Result<bootInfo> read() override { return core::Fail(ErrUnsupported); }
};

class noWatchers final : public notificationWatchers {
 public:
  core::Result<std::function<void()>> start(HostEvents*) override { return core::Fail(ErrUnsupported); }
};

class noSleep final : public sleepCheck {
 public:
  void check(sleepTracker&, HostEvents*, const Instant&) override {}
};

}  // namespace

std::shared_ptr<bootReader> platformBootReader() { return std::make_shared<noBoot>(); }
std::shared_ptr<notificationWatchers> platformNotificationWatchers() { return std::make_shared<noWatchers>(); }
std::shared_ptr<sleepCheck> platformSleepCheck() { return std::make_shared<noSleep>(); }
std::shared_ptr<hostSampler> platformHostSampler() { return nullptr; }

}  // namespace quorvand::pipeline::input::macos

#endif
