// The "macos-events" input: the one pipeline through which every macOS
// host event leaves the agent.
//
// It drains the host-events hub (host_events.h), to which the status and
// processes inputs and the notification watchers post, and turns each host
// event into an event whose message is the event's JSON document; an event
// posted with a callback is acknowledged through it. At start it reports a
// new boot of the Mac once: the boot's session is compared with the one
// saved under "macos.last_boot", and the new one is saved only when the
// output has acknowledged the boot event, so a boot reported but never
// delivered is reported again at the next start.
//
//   EventsOptions o{.Annotations = a, .LaunchdType = "macos_launchd", .Hub = hub, .State = state};
//   auto in = NewEventsInput(std::move(o));   // fails only without a hub
//
// Where macOS is not, the boot cannot be read and the watchers cannot
// start: Initialize logs both and the input still drains the hub.
// Initialize, Next and Close run on the pipeline's tasks; the hub is safe
// from any task.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/platform.h"
#include "pipeline/input/macos/state.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {

struct EventsOptions {
  // Annotations of ordinary host events; their source type is the
  // section's type.
  EventAnnotations Annotations;
  // Source type of launchd host events (type.launchd).
  std::string LaunchdType;
  // Base fields; may be null.
  std::shared_ptr<EventFields> Fields;
  // The hub to drain; required.
  std::shared_ptr<HostEvents> Hub;
  // The settings store; may be null (no boot is then reported).
  std::shared_ptr<macos::State> State;
};

// Fails with "macos: the events input needs its hub" without a hub.
// Nothing starts before Initialize.
core::Result<std::shared_ptr<Input>> NewEventsInput(EventsOptions o);

// The platform's readers of the events input.
struct eventsReaders {
  std::shared_ptr<bootReader> boot;
  std::shared_ptr<notificationWatchers> watchers;
  std::shared_ptr<sleepCheck> sleep;
};

// NewEventsInput over the given readers and clock (null: the real clock,
// which must outlive the input).
core::Result<std::shared_ptr<Input>> newEventsInput(EventsOptions o, eventsReaders readers,
                                                    const core::Clock* clock);

// Posts the boot event when the boot is new: without state or session it
// does nothing; a session equal to the saved one posts nothing; otherwise
// the event carries the boot time (and the saved boot's time as
// "previous_boot_time") and saves the new boot once acknowledged.
void checkBoot(const core::Context& ctx, const std::shared_ptr<State>& state, HostEvents* hub,
               const std::string& session, core::WallTime bootTime);

}  // namespace quorvand::pipeline::input::macos
