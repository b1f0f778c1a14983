/*
 * Turns the description of a process into the files a procfs reader looks for in its pid folder.
 * The stat line is generated from the description unless a complete one is given, and optional
 * files are written only when set. The thread map and the open-file count fill the task and fd
 * folders. Writing a process again replaces its folder, so nothing of the earlier state remains.
 */
#include "pipeline/input/system/proc/fixture_testutil.h"

#include <fmt/format.h>

#include <fstream>

namespace quorvand::pipeline::input::system::proc::testing {

namespace fs = std::filesystem;

std::string FakeProcess::StatLine() const {
  if (stat) return *stat;
  // Fields 3 to 52 of a stat line.
  std::vector<std::string> f(50, "0");
  // f[i] holds field i + 3, because pid and comm are put in front separately: utime, field 14 of
  // the line, is f[11].
  f[0] = state;
  f[1] = "1";     // ppid
  f[2] = pid;     // pgrp
  f[3] = pid;     // session
  f[4] = "34816"; // tty_nr
  f[5] = "-1";    // tpgid
  f[6] = std::to_string(flags);
  f[7] = std::to_string(minflt);
  f[11] = std::to_string(utime);
  f[12] = std::to_string(stime);
  f[13] = std::to_string(cutime);
  f[14] = std::to_string(cstime);
  f[15] = "20";  // priority
  f[16] = "0";   // nice
  f[17] = std::to_string(threads.empty() ? 1 : threads.size());
  f[19] = std::to_string(starttime);
  f[40] = std::to_string(guest);
  f[41] = std::to_string(cguest);
  return fmt::format("{} ({}) {}\n", pid, comm, fmt::join(f, " "));
}

namespace { inline namespace QUORVAND_UNITY_ID {
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
}}  // namespace

void WriteProcess(const fs::path& root, const FakeProcess& p) {
  const fs::path dir = root / p.pid;
  fs::remove_all(dir);
  fs::create_directories(dir);
  write(dir / "stat", p.StatLine());
  if (p.cmdline) write(dir / "cmdline", *p.cmdline);
  // A real leader's status shows its own capability lines.
  if (p.status) write(dir / "status", *p.status + (p.threads.size() == 1 ? p.threads.begin()->second : ""));
  if (p.io) write(dir / "io", *p.io);
  if (p.oomScore) write(dir / "oom_score", *p.oomScore);
  if (p.cgroup) write(dir / "cgroup", *p.cgroup);
  if (p.cpuset) write(dir / "cpuset", *p.cpuset);
  if (p.limits) write(dir / "limits", *p.limits);
  fs::create_directories(dir / "task");
  for (const auto& [tid, status] : p.threads) write(dir / "task" / tid / "status", status);
  fs::create_directories(dir / "fd");
  // The entries are plain empty files named 0, 1, 2 and so on, which suits counting but not
  // resolving them as links.
  for (int i = 0; i < p.openFiles; i++) write(dir / "fd" / std::to_string(i), "");
}

}  // namespace quorvand::pipeline::input::system::proc::testing
