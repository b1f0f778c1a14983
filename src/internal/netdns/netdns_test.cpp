/*
 * Runs the choice against a table of cases, each with its own temporary folder, faked environment
 * and fixed host name, so the machine's own settings do not affect the table. A case lists what
 * exists, the fixture turns that into Inputs, and both the resolver's name and the full reason
 * text are compared. Separate tests cover the criteria parser, the myhostname rule, the text form
 * and the process-wide function with real inputs.
 */
#include "internal/netdns/netdns.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/process.h"

namespace quorvand::internal::netdns {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::TempDir;

// A build that has both resolvers and forces neither, so that every rule
// after the build facts can decide.
constexpr BuildFacts kBoth{.SystemResolverAvailable = true, .ForcesSystemResolver = false};

// One row of the table. Members with an initialiser can be left out of a row, so a row shows only
// what matters to its rule. Designated initialisers must follow the order of declaration here, so
// moving a member breaks the rows below.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string host;
  // A key with an empty value means set but empty, and a key left out means not set. The rules for
  // LOCALDOMAIN and RES_OPTIONS differ on exactly this.
  std::map<std::string, std::string> env = {};
  std::optional<std::string> resolv = std::nullopt;    // nothing: the file does not exist
  std::optional<std::string> nsswitch = std::nullopt;  // nothing: the file does not exist
  bool mdnsAllow = false;
  std::string wantName;
  std::string wantReason;  // with {dir} for the fixture folder
  BuildFacts build = kBoth;
  // Stands in for the setting's defaults built into the executable.
  std::string defaults = {};
};

class ResolverForTest : public ::testing::TestWithParam<Case> {};

// Replaces each {dir}, as a reason may name two files of the folder. MdnsAllowExists has it once
// for nsswitch.conf and once for mdns.allow.
std::string fill(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("{dir}")) != std::string::npos;) s.replace(p, 5, dir);
  return s;
}

TEST_P(ResolverForTest, ChoosesAsTheRulesSay) {
  const Case& c = GetParam();
  TempDir dir;
  Inputs in;
  in.Build = c.build;
  in.BuiltinSettingDefaults = c.defaults;
  // Variables that the case does not list read as not set, so a RES_OPTIONS in the developer's
  // shell cannot change a result. The capture by reference holds because the parameter outlives
  // the call.
  in.Getenv = [&c](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  // Fixed so that MyhostnameAnswersOwnName can ask for "MyHost" and match it without regard to
  // case.
  in.Hostname = []() -> core::Result<std::string> { return std::string("myhost"); };
  // The paths always point into the new folder, even for files that are not written. An absent
  // file is then really missing, and the host's own /etc is not read.
  in.ResolvConf = (dir.path() / "resolv.conf").string();
  in.NSSwitch = (dir.path() / "nsswitch.conf").string();
  in.MDNSAllow = (dir.path() / "mdns.allow").string();
  if (c.resolv) dir.Write("resolv.conf", *c.resolv);
  if (c.nsswitch) dir.Write("nsswitch.conf", *c.nsswitch);
  // Only the existence of this file matters to the rule, so the content is arbitrary.
  if (c.mdnsAllow) dir.Write("mdns.allow", ".local\n");
  Choice got = Resolver(in).ResolverFor(c.host);
  EXPECT_EQ(got.Name, c.wantName);
  // The whole text is compared, so a change to the wording of a reason in the resolver must be
  // made here too.
  EXPECT_EQ(got.Reason, fill(c.wantReason, dir.path().string()));
}

// Must match the text in Resolver::ResolverFor word for word. It names the /etc paths even though
// the fixtures lie elsewhere, because that reason is a fixed text, so it needs no {dir}. Being a
// std::string lets the rows append their exceptions with +.
const std::string kNothing = "nothing in the environment, /etc/resolv.conf or /etc/nsswitch.conf asks for the C library";

// Many rows set more than one input to pin down the order of the rules. NoSystemResolver also sets
// LOCALDOMAIN, which would choose the C library if the build facts did not come first, and
// SettingBuiltin does the same for the setting. ResOptions sets HOSTALIASES too and expects
// RES_OPTIONS in the reason. OtherSource has two hosts lines, so it passes "files" from the first
// and stops at "resolve" from the second. A new rule needs a row for its own reason and one
// against its neighbour in the order.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResolverForTest,
    ::testing::Values(
        Case{.name = "NoSystemResolver", .host = "h", .env = {{"LOCALDOMAIN", ""}}, .wantName = "builtin",
             .wantReason = "this build has no C library resolver", .build = {false, false}},
        Case{.name = "ThisBuildForcesLibcOverTheSetting", .host = "h", .env = {{"QUORVAND_DEBUG", "netdns=builtin"}},
             .wantName = "libc",
             .wantReason = "the build forces the C library's resolver: it has no resolver of its own, names go through "
                           "getaddrinfo",
             .build = kThisBuild},
        Case{.name = "SettingBuiltin", .host = "h", .env = {{"QUORVAND_DEBUG", "x=1,netdns=builtin"}, {"LOCALDOMAIN", ""}},
             .wantName = "builtin", .wantReason = "QUORVAND_DEBUG has netdns=builtin"},
        Case{.name = "SettingLastOfBothWins", .host = "h", .env = {{"QUORVAND_DEBUG", "netdns=builtin+libc"}},
             .wantName = "libc", .wantReason = "QUORVAND_DEBUG has netdns=builtin+libc"},
        Case{.name = "SettingLastItemCounts", .host = "h", .env = {{"QUORVAND_DEBUG", "netdns=libc,netdns=2+builtin"}},
             .wantName = "builtin", .wantReason = "QUORVAND_DEBUG has netdns=2+builtin"},
        Case{.name = "DebugLevelOnlySetsNothing", .host = "h", .env = {{"QUORVAND_DEBUG", "netdns=1"}},
             .wantName = "builtin", .wantReason = kNothing},
        Case{.name = "UnknownValueSetsNothing", .host = "h", .env = {{"QUORVAND_DEBUG", "netdns=cgo"}},
             .wantName = "builtin", .wantReason = kNothing},
        Case{.name = "BuiltInDefaultsWhenEnvironmentLacksTheKey", .host = "h", .env = {{"QUORVAND_DEBUG", "x=1"}},
             .wantName = "libc", .wantReason = "QUORVAND_DEBUG has netdns=libc", .defaults = "netdns=libc"},
        Case{.name = "EmptyLocaldomain", .host = "h", .env = {{"LOCALDOMAIN", ""}}, .wantName = "libc",
             .wantReason = "LOCALDOMAIN is set"},
        Case{.name = "EmptyResOptionsDoesNotCount", .host = "h", .env = {{"RES_OPTIONS", ""}}, .wantName = "builtin",
             .wantReason = kNothing},
        Case{.name = "ResOptions", .host = "h", .env = {{"RES_OPTIONS", "ndots:2"}, {"HOSTALIASES", "/x"}},
             .wantName = "libc", .wantReason = "RES_OPTIONS is set"},
        Case{.name = "Hostaliases", .host = "h", .env = {{"HOSTALIASES", "/x"}}, .wantName = "libc",
             .wantReason = "HOSTALIASES is set"},
        Case{.name = "Percent", .host = "fe80::1%eth0", .wantName = "libc",
             .wantReason = "the name \"fe80::1%eth0\" has a \\ or a %, which the built-in resolver leaves to the C library"},
        Case{.name = "KnownOptions", .host = "h",
             .resolv = "# comment\n; other\nnameserver 10.0.0.1\r\nsearch a b\noptions ndots:5 rotate timeout:1\n\n",
             .wantName = "builtin", .wantReason = kNothing},
        Case{.name = "UnknownOption", .host = "h", .resolv = "options ndots:5 inet6\n", .wantName = "libc",
             .wantReason = "{dir}/resolv.conf has option \"inet6\", which the built-in resolver leaves to the C library"},
        Case{.name = "UnknownKeyword", .host = "h", .resolv = "nameserver 1.1.1.1\nsortlist 10.0.0.0\n",
             .wantName = "libc",
             .wantReason = "{dir}/resolv.conf has keyword \"sortlist\", which the built-in resolver leaves to the C library"},
        Case{.name = "MdnsAnswersLocal", .host = "printer.local",
             .nsswitch = "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"mdns4_minimal\", which answers names under .local"},
        Case{.name = "MdnsExceptionForEmptyName", .host = "",
             .nsswitch = "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", .wantName = "builtin",
             .wantReason = kNothing + ", except for names under .local (mdns4_minimal)"},
        Case{.name = "MdnsAllowExists", .host = "h", .nsswitch = "hosts: files mdns4_minimal dns\n", .mdnsAllow = true,
             .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"mdns4_minimal\", and {dir}/mdns.allow exists"},
        Case{.name = "MyhostnameExceptionForEmptyName", .host = "", .nsswitch = "hosts: files dns myhostname\n",
             .wantName = "builtin",
             .wantReason = kNothing + ", except for localhost and this host's own name (myhostname)"},
        Case{.name = "BothExceptions", .host = "", .nsswitch = "hosts: files myhostname mdns4_minimal dns\n",
             .wantName = "builtin",
             .wantReason = kNothing +
                           ", except for localhost and this host's own name (myhostname) and names under .local "
                           "(mdns4_minimal)"},
        Case{.name = "MyhostnameAnswersTrailingDot", .host = "localhost.", .nsswitch = "hosts: files myhostname dns\n",
             .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"myhostname\", which answers localhost"},
        Case{.name = "MyhostnameAnswersOwnName", .host = "MyHost", .nsswitch = "hosts: files myhostname\n",
             .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"myhostname\", which answers MyHost"},
        Case{.name = "MyhostnameLeavesOthers", .host = "db.example", .nsswitch = "hosts: files myhostname dns\n",
             .wantName = "builtin", .wantReason = kNothing},
        Case{.name = "NegatedCriterion", .host = "h", .nsswitch = "hosts: files [!NOTFOUND=return] dns\n",
             .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"files\" with criteria [!NOTFOUND=return], which the "
                           "built-in resolver leaves to the C library"},
        Case{.name = "OtherSource", .host = "h", .nsswitch = "passwd: files\nhosts: files\nhosts: resolve dns\n",
             .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has hosts source \"resolve\", which the built-in resolver leaves to "
                           "the C library"},
        Case{.name = "NeitherFilesNorDNS", .host = "", .nsswitch = "hosts: myhostname\n", .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf has neither files nor dns as a hosts source"},
        Case{.name = "NoHostsLine", .host = "h", .nsswitch = "passwd: files\n", .wantName = "builtin",
             .wantReason = kNothing},
        Case{.name = "NoColon", .host = "h", .nsswitch = "hosts files\n", .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf cannot be parsed: a line has no colon"},
        Case{.name = "OpenBracket", .host = "h", .nsswitch = "hosts: files [NOTFOUND=return dns\n", .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf cannot be parsed: a criterion bracket is not closed"},
        Case{.name = "ShortCriterion", .host = "h", .nsswitch = "hosts: files [a=] dns\n", .wantName = "libc",
             .wantReason = "{dir}/nsswitch.conf cannot be parsed: criterion \"a=\" is too short"}),
    [](const auto& info) { return info.param.name; });

// The pairs show that position matters. "NOTFOUND=return" is standard as the only item and after
// "UNAVAIL=continue", but not when "SUCCESS=return" follows it.
TEST(CriteriaTest, StandardOnlyWhenSpellingOutTheDefault) {
  struct C {
    std::string criteria;
    bool standard;
  } cases[] = {
      {"NOTFOUND=return", true},       {"SUCCESS=return", true},   {"SUCCESS=continue", false},
      {"notfound=continue", true},     {"UNAVAIL=continue TRYAGAIN=continue", true},
      {"NOTFOUND=return SUCCESS=return", false}, {"UNAVAIL=continue NOTFOUND=return", true},
      {"!SUCCESS=return", false},      {"BOGUS=return", false},    {"  ", true},
  };
  for (const auto& c : cases) {
    auto got = criteriaStandard(c.criteria);
    // Stops the test when parsing failed, since the next line reads the value and there would be
    // none.
    ASSERT_TRUE(got) << c.criteria;
    EXPECT_EQ(*got, c.standard) << c.criteria;
  }
  // The second text lacks the "!" because it is removed before the length is checked. "NOTFOUND"
  // is long enough and so gets as far as the search for "=".
  EXPECT_EQ(criteriaStandard("NOTFOUND").error().Message(), "criterion \"NOTFOUND\" has no =");
  EXPECT_EQ(criteriaStandard("!a=").error().Message(), "criterion \"a=\" is too short");
}

// The two calls give the host name in different case, "MyHost" and "myhost", so the first one
// shows that the host name is folded as well as the name asked for.
TEST(MyhostnameTest, AnswersLocalNamesAndOwnName) {
  for (auto n : {"localhost", "LOCALHOST", "localhost.localdomain", "a.localhost", "b.localhost.localdomain",
                 "_gateway", "_outbound", "myhost"})
    EXPECT_TRUE(myhostnameAnswers(n, "MyHost")) << n;
  // Near misses: "xlocalhost" lacks the dot that the suffix rule requires, and "myhost.example"
  // shows that the own name must match as a whole and not as a prefix.
  for (auto n : {"example.com", "localhostx", "xlocalhost", "myhost.example"})
    EXPECT_FALSE(myhostnameAnswers(n, "myhost")) << n;
}

TEST(ChoiceTest, TextForm) { EXPECT_EQ((Choice{"libc", "why"}).String(), "libc (why)"); }

// Uses the real environment and files, yet gives the same result on any machine, because the
// build's facts decide before either is looked at.
TEST(ResolverForProcessTest, ThisBuildNamesTheCLibrary) { EXPECT_EQ(ResolverFor("").Name, "libc"); }

}}  // namespace
}  // namespace quorvand::internal::netdns
