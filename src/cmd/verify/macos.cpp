// The "  macOS:" block: the host facts, host statistics, hardware,
// managed preferences, the unified-log tool and sudo's logging, each read
// the way the macOS backend and inputs read them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/managed.h"
#include "core/text/text.h"
#include "environment/macos/options.h"
#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/unsupported.h"
#include "pipeline/input/system/info.h"

namespace quorvand::cmd::verify {

namespace {

constexpr const char* kLogTool = "/usr/bin/log";
// Limits how long the report waits for sudo, the last check of the macOS block.
constexpr core::Duration kSudoLimit = std::chrono::seconds(30);
constexpr const char* kSudo = "/usr/bin/sudo";
// What sudo -V prints, as root, for a set log_allowed flag, and the first
// line of its policy section.
constexpr std::string_view kLogsAllowed = "Log when a command is allowed by sudoers";
// The version is cut off by the length of this prefix, so the trailing blank has to stay.
constexpr std::string_view kSudoersPolicy = "Sudoers policy plugin version ";

// Puts sep between the items only: a, b and c with ", " give "a, b, c". An empty list gives an
// empty text, so callers word that case themselves.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Fills in the readers that verifyMacOS calls, each a separate function so that it can be replaced
// by itself. Where the platform is not supported, the host facts and sudo readers answer with
// ErrUnsupported before they touch the system.
macosReaders macosReaders::Platform() {
  macosReaders r;
  r.readHostFacts = []() -> core::Result<environment::macos::hostFactsReading> {
    if (!pipeline::input::macos::PlatformSupported()) return core::Fail(pipeline::input::macos::ErrUnsupported);
    return environment::macos::readHostFacts();
  };
  r.systemInfo = []() { return environment::macos::HostStats->SystemInfo(""); };
  r.readHardware = [](const pipeline::input::macos::StatsOptions&) -> core::Result<hardwareReading> {
    return core::Fail(pipeline::input::macos::ErrUnsupported);
  };
  r.readSudoLogging = [](const core::Context& ctx) -> core::Result<sudoLogging> {
    if (!pipeline::input::macos::PlatformSupported()) return core::Fail(pipeline::input::macos::ErrUnsupported);
    return readSudoLoggingWith(ctx, pipeline::input::macos::runCommand);
  };
  // Hands back the full st_mode, file type bits included, so the caller has to mask out the
  // permission bits it wants.
  r.fileMode = [](const std::string& path) -> core::Result<unsigned> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::Fail("stat " + path + ": " + std::strerror(errno));
    return static_cast<unsigned>(st.st_mode);
  };
  return r;
}

// Builds one line with parts separated by "; ". Missing clusters, channels and sensors are named
// because their absence explains gaps in the statistics. Missing GPU cores, system power and
// interfaces are simply left out.
std::string hardwareSummary(const hardwareReading& h) {
  std::vector<std::string> parts;
  parts.push_back(h.clusters.empty() ? std::string("no CPU clusters (cores sent without them)")
                                     : "clusters " + joined(h.clusters, ", "));
  parts.push_back(h.channels > 0 ? fmt::format("{} IOReport channels", h.channels)
                                 : std::string("no IOReport channels (no cluster frequencies, GPU residency or power)"));
  if (h.gpuCores > 0) parts.push_back(fmt::format("GPU {} cores", h.gpuCores));
  if (h.sensors.empty()) {
    parts.emplace_back("no SMC temperature sensors");
  } else {
    std::vector<std::string> s;
    for (const auto& [name, v] : h.sensors) s.push_back(fmt::format("{} {}", name, v));
    parts.push_back("temperature sensors " + joined(s, ", "));
  }
  parts.push_back(fmt::format("{} fans", h.fans));
  if (h.systemPower) parts.emplace_back("system power");
  parts.push_back(fmt::format("{} disks", h.disks));
  if (!h.interfaces.empty()) parts.push_back("interfaces " + joined(h.interfaces, ", "));
  return joined(parts, "; ");
}

// Turns the outcome of reading the profile into report lines. The order of the tests matters: an
// error comes before the question of presence, and only a profile that was read lists its keys.
// Null gives no lines at all.
std::vector<std::string> managedLines(const configuration::ManagedReport* r) {
  if (r == nullptr) return {};
  if (r->Err) {
    return {"  x managed preferences: FAILED",
            fmt::format("    {}: {}; nothing of it applies", r->Path, r->Err->Message())};
  }
  if (!r->Present) {
    // Having no profile is a normal state, so it is marked with + and not as a failure.
    return {"  + managed preferences: none",
            fmt::format("    no profile for the com.brindlecove.quorvand domain ({})", r->Path)};
  }
  std::vector<std::string> out;
  // One skipped entry makes the whole item FAILED, even when others were applied, and both kinds
  // are listed below it. Keys that are merely unknown do not change the result.
  out.emplace_back(r->Skipped.empty() ? "  + managed preferences: OK" : "  x managed preferences: FAILED");
  out.push_back("    " + r->Path);
  for (const auto& a : r->Applied) out.push_back(fmt::format("    {} sets {}", a.Key, a.Sets));
  for (const auto& s : r->Skipped) out.push_back("    skipped " + s);
  if (!r->Unknown.empty()) out.push_back("    not read: " + joined(r->Unknown, ", "));
  return out;
}

// Describes what the log input would read, taken from the options built for that input and not
// from the raw configuration, so the two cannot drift apart.
std::string logPacksSummary(const configuration::Configuration& conf) {
  // The packs as the log input gets them.
  const auto o = environment::macos::LogsOptions(conf, nullptr, nullptr, {});
  std::vector<std::string> packs;
  for (const auto& p : o.Reader.Packs) {
    packs.push_back(fmt::format("{} ({} subsystems, {} processes)", p.Name, p.Subsystems.size(), p.Processes.size()));
  }
  std::string text = packs.empty() ? std::string("packs: none") : "packs: " + joined(packs, ", ");
  if (o.Reader.CountsOnly) text += "; counts only";
  if (o.Reader.Noise.Enabled) text += "; noise sampler every " + core::text::FormatDuration(o.Reader.Noise.Every);
  return text;
}

namespace {

// The numbers of a version text such as 1.9.13p2 (1, 9, 13); what does not
// read as a number ends the list.
std::vector<int> versionNumbers(std::string_view v) {
  // Stops after three numbers: 1.9.13p2 gives 1, 9, 13, because the p comes after the third. 1.9p1
  // gives only 1, 9, since the p ends the list early.
  std::vector<int> out;
  size_t i = 0;
  while (i < v.size() && out.size() < 3) {
    if (v[i] < '0' || v[i] > '9') break;
    // The bound on n in the loop below keeps a long run of digits from overflowing the int.
    int n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 100000) n = n * 10 + (v[i++] - '0');
    out.push_back(n);
    if (i < v.size() && v[i] == '.') ++i;
  }
  return out;
}

// The lines of sudo's output without their surrounding blanks.
std::vector<std::string_view> sudoOutputLines(std::string_view text) {
  // The results are views into text, so the caller must keep the output alive while it uses them.
  // Blank lines are dropped.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // On the last line, when it has no newline, nl is npos and substr takes the rest. The next
    // statement then empties text, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    // For "  ab \r" the first character kept is at 2 and the last at 3, which gives a length of 3
    // - 2 + 1 = 2. The blank-line test above ensures that both positions exist.
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Decides from the text of sudo -V whether allowed commands are logged. There are three ways out
// besides an error: the flag is printed, the version is too old to have the setting, or the flag
// is absent and so switched off.
core::Result<sudoLogging> parseSudoLogging(std::string_view output) {
  bool policy = false;
  std::vector<int> version;
  for (std::string_view line : sudoOutputLines(output)) {
    // The whole line has to be equal, not just contain the text. Once it is found, neither the
    // version nor the policy line matters any more.
    if (line == kLogsAllowed) return sudoLogging{true, "log_allowed"};
    if (line.starts_with(kSudoersPolicy)) {
      policy = true;
      version = versionNumbers(line.substr(kSudoersPolicy.size()));
    }
  }
  // Without the policy section, the missing flag proves nothing, so this is an error and not a
  // finding that logging is off.
  if (!policy) {
    return core::Fail("sudo -V printed no sudoers policy, so root's Defaults were not shown (verify runs as root to "
                      "read them)");
  }
  // Before 1.9.10 sudoers had no such setting and logged every command it
  // allowed.
  if (version.size() == 3 && version < std::vector<int>{1, 9, 10}) {
    // Vectors compare number by number, so 1.9.9 is below 1.9.10, which a comparison of texts
    // would get wrong. Fewer than three numbers are not enough to call a version old, and such a
    // version falls through to the result below.
    return sudoLogging{true, ""};
  }
  return sudoLogging{false, "!log_allowed"};
}

// Takes the command runner as a parameter, so the parsing can be used with any output. An error of
// the runner is passed on unchanged.
core::Result<sudoLogging> readSudoLoggingWith(const core::Context& ctx,
                                              const std::function<core::Result<std::string>(
                                                  const core::Context&, const std::vector<std::string>&)>& run) {
  auto out = run(ctx, {kSudo, "-V"});
  if (!out) return core::Fail(out.error());
  return parseSudoLogging(*out);
}

// An error takes precedence over logged and defaults, which then carry no meaning. Neither an
// unread setting nor logging that is off is marked FAILED, since both can be normal on a host.
std::vector<std::string> sudoLoggingLines(bool logged, const std::string& defaults,
                                          const std::optional<core::Error>& err) {
  if (err) return {"  - sudo logging: not read", "    err = " + err->Message()};
  if (logged) {
    return {"  + sudo logging: OK", "    sudo -V, root's Defaults: the commands sudo runs go to the system log"};
  }
  // defaults is put after the word Defaults, so !log_allowed reads just as it would in sudoers.
  return {"  - sudo logging: commands not logged",
          "    sudo -V, root's Defaults: Defaults " + defaults + " (macOS 15 and later ship Defaults !log_allowed in",
          "    /etc/sudoers); the commands sudo runs stay out of the system log and the security pack, unless a",
          "    Defaults scoped to the user logs them; to audit them, set it back with sudo visudo, or in a file",
          "    under /etc/sudoers.d (read after /etc/sudoers)"};
}

// Writes the macOS block from top to bottom. Only unreadable host facts end it early; every later
// check reports its own failure and lets the next one run.
void verifyReport::verifyMacOS() {
  if (!conf->General || conf->General->Environment != "macos") return;
  out(" \n");
  out("  macOS:\n");
  auto facts = macos.readHostFacts();
  if (!facts) {
    out("  x host: FAILED\n");
    out("    err = {}\n", facts.error().Message());
    return;
  }
  out("  + host: OK\n");
  out("    {}, {}, macOS {} ({}), hardware class {}\n", facts->model, facts->chip, facts->osVersion, facts->osBuild,
      environment::macos::HardwareClass(*conf, *facts));

  auto info = macos.systemInfo();
  if (!info) {
    out("  x host stats: FAILED\n");
    out("    err = {}\n", info.error().Message());
  } else {
    const auto cpu = (*info)->CPUSample();
    const auto mem = (*info)->MemorySample();
    // A reading can succeed and still hold zeros, so both totals must be above zero before the
    // statistics count as working.
    if (cpu.CPUTotal > 0 && mem.MemTotal > 0) {
      out("  + host stats: OK\n");
      // A shift by 20 divides by 1048576 and turns bytes into MiB: 17179869184 bytes are shown as
      // 16384.
      out("    {} CPUs, {} MiB of memory\n", cpu.CPUCount, mem.MemTotal >> 20);
    } else {
      out("  x host stats: FAILED\n");
      out("    Mach and sysctl returned no CPU ticks ({}) or no memory ({})\n", cpu.CPUTotal, mem.MemTotal);
    }
  }

  if (conf->InputMacOSStats && !conf->InputMacOSStats->Disabled) {
    // The hardware is read with the options made from the input's own section, so the summary
    // reflects what that input is set to read.
    auto hw = macos.readHardware(environment::macos::StatsOptions(*conf->InputMacOSStats, nullptr, {}));
    if (!hw) {
      out("  x hardware: FAILED\n");
      out("    err = {}\n", hw.error().Message());
    } else {
      out("  + hardware: OK\n");
      out("    {}\n", hardwareSummary(*hw));
    }
  }

  for (const auto& l : managedLines(conf->ManagedPreferences().get())) out("{}\n", l);

  if (conf->InputMacOSLogs && !conf->InputMacOSLogs->Disabled) {
    auto mode = macos.fileMode(kLogTool);
    // Any one of the three execute bits is enough. The mode is dereferenced only when it was read,
    // thanks to the order of the two conditions.
    if (!mode || (*mode & 0111) == 0) {
      out("  x log tool: FAILED\n");
      // There are two reasons to get here. If the file was found but is not executable, there is
      // no error to show, and <nil> stands in its place.
      out("    {} is not an executable (err = {}): the log input reads nothing\n", kLogTool,
          mode ? std::string("<nil>") : mode.error().Message());
    } else {
      out("  + log tool: OK\n");
      out("    {}\n", logPacksSummary(*conf));
    }
  }

  // The sudo check runs whatever inputs are configured, and under a time limit because it starts
  // another program.
  core::Context ctx = core::WithTimeout(core::Background(), kSudoLimit);
  auto sudo = macos.readSudoLogging(ctx);
  std::optional<core::Error> err;
  if (!sudo) err = sudo.error();
  for (const auto& l : sudoLoggingLines(sudo ? sudo->logged : false, sudo ? sudo->defaults : std::string(), err)) {
    out("{}\n", l);
  }
  // Ends the context as soon as sudo has answered, without waiting for the 30 seconds to run out.
  ctx.Cancel();
}

}  // namespace quorvand::cmd::verify
