/*
 * Checks the log-file input sections after decoding and fills in the defaults that depend on zero
 * or unset values. The container section has separate steps for limits, compressed reading and
 * intervals, because the first two also apply to a disabled section. Named host sections are
 * walked by Configuration::finalizeInputFiles, which settles the intervals of an enabled section
 * and then prunes its writer fields. A bad value comes back as a failed Result carrying the
 * message for the operator.
 */
#include "configuration/input_files.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "configuration/configuration.h"
#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultCompressedInflateBudget = 268435456;  // 256 MiB

constexpr Duration kDefaultPollingInterval = 250ms;
constexpr Duration kDefaultWalkingInterval = 5s;
// The defaults on macOS.
constexpr Duration kMacOSPollingInterval = 5s;
constexpr Duration kMacOSWalkingInterval = 30s;

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

core::Result<void> InputContainerFilesConfig::validateLimits() const {
  if (MaxFilesPerContainer < 0)
    return core::Fail(fmt::format("[input.files] maxFilesPerContainer = {}: must be 0 (the default) or positive",
                                  MaxFilesPerContainer));
  // Both ends are allowed: -1 and 100 pass, while -2 and 101 fail. The value is only checked here,
  // so 0 stays 0 for the reader of the setting to interpret.
  if (RetainedLogsMinFreeSpacePercent < -1 || RetainedLogsMinFreeSpacePercent > 100)
    return core::Fail(fmt::format(
        "[input.files] retainedLogsMinFreeSpacePercent = {}: a percentage, 0 for the default (20 on Kubernetes, 10 "
        "on Docker), or -1 to never let a retained log go for space",
        RetainedLogsMinFreeSpacePercent));
  return core::Ok();
}

void InputContainerFilesConfig::applyCompressedDefaults() {
  // The optional tells an unset key from an explicit false, so readCompressed = false survives.
  if (!ReadCompressed) ReadCompressed = true;
  if (CompressedInflateBudget == 0) CompressedInflateBudget = kDefaultCompressedInflateBudget;
}

core::Result<void> InputContainerFilesConfig::finalizeIntervals() {
  // Signs are tested before zeros are replaced, and walking comes first, so a section with both
  // intervals negative reports the walking one.
  if (WalkingInterval < Duration::zero()) return core::Fail("input.files should have a positive walking interval");
  if (PollingInterval < Duration::zero()) return core::Fail("input.files should have a positive polling interval");
  if (PollingInterval == Duration::zero()) PollingInterval = kDefaultPollingInterval;
  if (WalkingInterval == Duration::zero()) WalkingInterval = kDefaultWalkingInterval;
  return core::Ok();
}

core::Result<void> InputFilesConfig::finalizeIntervals(std::string_view name, bool macOS) {
  if (WalkingInterval < Duration::zero())
    return core::Fail(fmt::format("input.files::{} should have a positive walking interval", name));
  if (PollingInterval < Duration::zero())
    return core::Fail(fmt::format("input.files::{} should have a positive polling interval", name));
  if (PollingInterval == Duration::zero()) PollingInterval = macOS ? kMacOSPollingInterval : kDefaultPollingInterval;
  if (WalkingInterval == Duration::zero()) WalkingInterval = macOS ? kMacOSWalkingInterval : kDefaultWalkingInterval;
  return core::Ok();
}

void InputFilesConfig::finalizeWriterFields(std::string_view name, bool printNotices) {
  std::vector<std::string> items = splitList(ExtractionWriterFields);
  if (items.empty()) return;
  // Without an extraction the map stays empty, so all items end up dropped.
  std::map<std::string, int> groups;
  if (Extraction) groups = Extraction->NamedCapturingGroups();
  std::vector<std::string> kept, dropped;
  for (auto& item : items) {
    bool names_group = groups.contains(item);
    // Both tests must run before the item is moved into a list. With groups host and msg, message
    // field msg and items host, msg, app, kept gets host and dropped gets msg and app.
    bool is_message = ExtractionMessageField && item == *ExtractionMessageField;
    (names_group && !is_message ? kept : dropped).push_back(std::move(item));
  }
  // Returning here leaves the text exactly as the operator wrote it, spacing and stray commas
  // included; it is rewritten only when something was dropped.
  if (dropped.empty()) return;
  if (printNotices)
    logger().Warn().Printf(
        "input.files::{}: ignoring extractionWriterFields {}, which name no field of its extraction{}", name,
        joinComma(dropped), kept.empty() ? "; its lines name no writer" : "");
  ExtractionWriterFields = joinComma(kept);
}

core::Result<void> Configuration::finalizeInputFiles(bool printNotices) {
  bool macOS = onMacOS();
  for (auto& [name, section] : InputFiles) {
    if (!section || section->Disabled) continue;
    // The first failing section ends the loop, before its own writer fields are touched or any
    // notice about them is logged.
    if (auto r = section->finalizeIntervals(name, macOS); !r) return r;
    section->finalizeWriterFields(name, printNotices);
  }
  return core::Ok();
}

}  // namespace quorvand::configuration
