/*
 * Runs configuration texts through Check and looks at three results: the first problem reported,
 * the values left in the Configuration record and the notices logged on the way. The rejections
 * sit in one table of cases, each pairing an INI text with the expected message, or with nullptr
 * where the text has to pass. The single tests after the table cover what finalizing changes in a
 * section that passes: old type names, keys copied to their host and cgroup variants, and
 * defaults. Tests that count notices create the LogCapture before calling Check, so that it is in
 * place when the messages are written.
 */
#include "configuration/inputs_stats.h"

#include <gtest/gtest.h>

#include <chrono>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Check;
using testing::LogCapture;

using Case = testing::CheckCase;

// Holds no state of its own. The case taken from the table is the whole input, so no case depends
// on another one having run.
class StatsInputChecks : public ::testing::TestWithParam<Case> {};

TEST_P(StatsInputChecks, ReportsTheFirstProblem) {
  testing::ExpectFirstProblem(GetParam());
}

// The interval cases show when a section is checked. A disabled section passes without an
// interval, and system_stats is checked once a kind is switched on: with both kinds unset it
// passes, while disabled = false counts for both and makes -1s fail. The order cases put two
// faulty sections in one text and expect the message of the earlier check, even if its section
// comes later in the text.
INSTANTIATE_TEST_SUITE_P(
    Table, StatsInputChecks,
    ::testing::Values(
        Case{"SystemDisabledWithoutInterval", "[input.system_stats]\ndisabled = true\n", nullptr},
        Case{"SystemNothingOnWithoutInterval", "[input.system_stats]\ntype = x\n", nullptr},
        Case{"SystemHostOnWithoutInterval", "[input.system_stats]\ndisabled = true\ndisabled.host = false\n",
             "input.system_stats should have a positive polling interval"},
        Case{"SystemCgroupOnFromDisabled", "[input.system_stats]\ndisabled = false\nstatsInterval = -1s\n",
             "input.system_stats should have a positive polling interval"},
        Case{"SystemHostOn", "[input.system_stats]\ndisabled.host = false\nstatsInterval = 30s\n", nullptr},
        Case{"ProcWithoutInterval", "[input.proc_stats]\n", "input.proc_stats should have a positive polling interval"},
        Case{"ProcDisabled", "[input.proc_stats]\ndisabled = true\n", nullptr},
        Case{"NetWithoutInterval", "[input.net_stats]\nstatsInterval = 0s\n",
             "input.net_stats should have a positive polling interval"},
        Case{"SocketTableWithoutInterval", "[input.net_socket_table]\n",
             "input.net_socket_table should have a positive polling interval"},
        Case{"SocketTableDisabled", "[input.net_socket_table]\ndisabled = true\n", nullptr},
        // [input.system_stats] is checked before [input.proc_stats].
        Case{"SystemBeforeProc", "[input.proc_stats]\n[input.system_stats]\ndisabled.cgroup = false\n",
             "input.system_stats should have a positive polling interval"},
        Case{"MountsAll", "[input.mount_stats]\nmounts = all\n",
             "[input.mount_stats] mounts = all: auto (every real filesystem of the host's mount table) or root (the "
             "runtime folder alone)"},
        Case{"MountsAllWhenDisabled", "[input.mount_stats]\ndisabled = true\nmounts = all\n",
             "[input.mount_stats] mounts = all: auto (every real filesystem of the host's mount table) or root (the "
             "runtime folder alone)"},
        // mounts is checked before [general] fileInputMaxFiles.
        Case{"MountsBeforeMaxFiles", "[general]\nfileInputMaxFiles = -1\n[input.mount_stats]\nmounts = x\n",
             "[input.mount_stats] mounts = x: auto (every real filesystem of the host's mount table) or root (the "
             "runtime folder alone)"},
        Case{"SystemdUnitsWithoutInterval", "[input.systemd_units]\n",
             "input.systemd_units should have a positive interval"},
        Case{"SystemdUnitsNegativeTimeout", "[input.systemd_units]\ninterval = 1m\ntimeout = -1s\n",
             "input.systemd_units timeout cannot be negative"},
        Case{"SystemdUnitsDisabled", "[input.systemd_units]\ndisabled = true\n", nullptr},
        Case{"DockerAPIBadRole", "[input.docker_api::nodes]\nswarmRole = worker\n",
             "input.docker_api::nodes swarmRole = worker: must be leader, manager, or empty to read on every host"},
        Case{"DockerAPIBadTasks", "[input.docker_api::tasks]\nswarmTasks = running\n",
             "input.docker_api::tasks swarmTasks = running: must be notRunning, or empty to send every task"},
        Case{"DockerAPINegativeInterval", "[input.docker_api::nodes]\ninterval = -1s\n",
             "input.docker_api::nodes interval = -1s: must be positive"},
        Case{"DockerAPIDisabled", "[input.docker_api::nodes]\ndisabled = true\nswarmRole = x\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The type is the environment name plus _stats, so it counts as the old default and not as a
// custom value. Each kind gets its own _v2 name, and a single notice names both new keys.
TEST(InputSystemStatsTest, OldDefaultTypeBecomesThePerKindTypes) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[general]\nenvironment = kubernetes\n[input.system_stats]\ntype = kubernetes_stats\n", &c),
            std::nullopt);
  EXPECT_EQ(c.InputSystem->TypeHost, "kubernetes_stats_v2_host");
  EXPECT_EQ(c.InputSystem->TypeCgroup, "kubernetes_stats_v2_cgroup");
  EXPECT_EQ(logs.Count("input.system_stats/type is obsolete, use input.system_stats/type.host (default value is "
                       "kubernetes_stats_v2_host) and input.system_stats/type.cgroup (default value is "
                       "kubernetes_stats_v2_cgroup)"),
            1);
}

// No environment is given, and linux_stats is still recognised as the old default. The conversion
// fills just the empty per-kind type, so h stays for the host.
TEST(InputSystemStatsTest, OldDefaultTypeKeepsConfiguredPerKindTypes) {
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\ntype = linux_stats\ntype.host = h\n", &c), std::nullopt);
  EXPECT_EQ(c.InputSystem->TypeHost, "h");
  EXPECT_EQ(c.InputSystem->TypeCgroup, "linux_stats_v2_cgroup");
}

// A type that is not the old default gets no _v2 suffix. It goes unchanged to both kinds, with a
// different notice.
TEST(InputSystemStatsTest, CustomTypeIsCopiedToBothKindsWithANotice) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\ntype = mystats\n", &c), std::nullopt);
  EXPECT_EQ(c.InputSystem->TypeHost, "mystats");
  EXPECT_EQ(c.InputSystem->TypeCgroup, "mystats");
  EXPECT_EQ(logs.Count("input.system_stats/type uses custom value mystats, use dedicated values for type.host and "
                       "type.cgroup to separate different types of events"),
            1);
}

// Passing without a statsInterval depends on the copy: true reaches both kinds, so neither is on
// and no interval is needed.
TEST(InputSystemStatsTest, ObsoleteDisabledIsCopiedToBothKinds) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\ndisabled = true\n", &c), std::nullopt);
  EXPECT_EQ(c.InputSystem->DisabledHost, std::optional<bool>(true));
  EXPECT_EQ(c.InputSystem->DisabledCgroup, std::optional<bool>(true));
  EXPECT_EQ(logs.Count("input.system_stats/disabled is obsolete, use input.system_stats/disabled.host and "
                       "input.system_stats/disabled.cgroup"),
            1);
}

// The copy fills the unset member and leaves the set one alone. Cgroup statistics therefore stay
// on, which is why this text needs a positive statsInterval.
TEST(InputSystemStatsTest, PerKindDisabledKeysWinOverObsoleteDisabled) {
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\ndisabled = true\ndisabled.cgroup = false\nstatsInterval = 10s\n", &c),
            std::nullopt);
  EXPECT_EQ(c.InputSystem->DisabledHost, std::optional<bool>(true));
  EXPECT_EQ(c.InputSystem->DisabledCgroup, std::optional<bool>(false));
}

// The host index is empty and takes ops, while the configured pods is kept. No kind is switched
// on, so the absent interval is no problem here.
TEST(InputSystemStatsTest, BaseKeysAreCopiedToEmptyPerKindKeys) {
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\nindex = ops\nindex.cgroup = pods\nsource = s\noutput = devnull\n", &c),
            std::nullopt);
  EXPECT_EQ(c.InputSystem->IndexHost, "ops");
  EXPECT_EQ(c.InputSystem->IndexCgroup, "pods");
  EXPECT_EQ(c.InputSystem->SourceHost, "s");
  EXPECT_EQ(c.InputSystem->SourceCgroup, "s");
  EXPECT_EQ(c.InputSystem->OutputHost, "devnull");
}

// The same section passes or fails by environment alone. The 30 s default has to be set before the
// interval check, or the first text would fail like the second.
TEST(InputSystemStatsTest, MacOSDefaultsTheStatsInterval) {
  Configuration mac, linux_;
  ASSERT_EQ(Check("[general]\nenvironment = macos\n[input.system_stats]\ndisabled.host = false\n", &mac), std::nullopt);
  EXPECT_EQ(mac.InputSystem->StatsInterval, 30s);
  EXPECT_EQ(Check("[input.system_stats]\ndisabled.host = false\n", &linux_),
            "input.system_stats should have a positive polling interval");
}

// Process statistics keep one type for both kinds, so the old name is converted in place, while
// the index still has a copy per kind.
TEST(InputProcStatsTest, OldTypeIsConvertedAndPerKindKeysCopied) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.proc_stats]\nstatsInterval = 10s\ntype = linux_proc_stats\nindex = ops\n"
                  "index.cgroup = pods\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputProc->Type, "linux_proc_stats_v2");
  EXPECT_EQ(c.InputProc->IndexHost, "ops");
  EXPECT_EQ(c.InputProc->IndexCgroup, "pods");
  EXPECT_EQ(logs.Count("input.proc_stats/type: for compatibility converting linux_proc_stats to linux_proc_stats_v2"),
            1);
}

// The old name follows the environment: with docker it is docker_net_stats that gets converted.
TEST(InputNetStatsTest, OldTypeIsConverted) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(
      Check("[general]\nenvironment = docker\n[input.net_stats]\nstatsInterval = 10s\ntype = docker_net_stats\n", &c),
      std::nullopt);
  EXPECT_EQ(c.InputNetworkStats->Type, "docker_net_stats_v2");
  EXPECT_EQ(logs.Count("input.net_stats/type: for compatibility converting docker_net_stats to docker_net_stats_v2"),
            1);
}

// One record is reused for three texts. The second sets no mounts and has to give root, not the
// auto left by the first.
TEST(InputMountStatsTest, MountsAreNormalised) {
  Configuration c;
  ASSERT_EQ(Check("[input.mount_stats]\nmounts = AUTO\n", &c), std::nullopt);
  EXPECT_EQ(c.InputMount->Mounts, "auto");
  ASSERT_EQ(Check("[input.mount_stats]\n", &c), std::nullopt);
  EXPECT_EQ(c.InputMount->Mounts, "root");
  ASSERT_EQ(Check("[input.mount_stats]\nmounts = Root\n", &c), std::nullopt);
  EXPECT_EQ(c.InputMount->Mounts, "root");
}

// Matching ignores case, but the stored spelling is fixed: NOTRUNNING becomes notRunning, with its
// capital R.
TEST(InputDockerAPITest, SwarmKeysAreNormalisedAndIntervalDefaulted) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.docker_api::nodes]\nswarmRole = Leader\nswarmTasks = NOTRUNNING\n", &c), std::nullopt);
  // Refers into c, so it is valid only while c keeps this section.
  const auto& d = *c.InputDockerApi.at("nodes");
  EXPECT_EQ(d.SwarmRole, "leader");
  EXPECT_EQ(d.SwarmTasks, "notRunning");
  EXPECT_EQ(d.Interval, 5min);
  EXPECT_EQ(logs.Count("input.docker_api::nodes has no interval, reading it every 5m0s"), 1);
}

// A positive interval is not replaced by the 5 minute default. The part of the key after listPath.
// becomes the key in the map.
TEST(InputDockerAPITest, ConfiguredIntervalStays) {
  Configuration c;
  ASSERT_EQ(Check("[input.docker_api::svc]\ninterval = 30s\nlistPath.services = /services\n", &c), std::nullopt);
  EXPECT_EQ(c.InputDockerApi.at("svc")->Interval, 30s);
  EXPECT_EQ(c.InputDockerApi.at("svc")->ListPath.at("services"), "/services");
}

}}  // namespace
}  // namespace quorvand::configuration
