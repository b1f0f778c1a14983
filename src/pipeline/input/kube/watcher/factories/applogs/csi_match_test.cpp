#include "pipeline/input/kube/watcher/factories/applogs/csi_match.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(MatchNamesMountTest, Table) {
  struct Case {
    const char* expr;
    bool want;
  };
  const Case cases[] = {
      {R"(^mount/.*\.log$)", true},
      {"(?i)MOUNT/x", true},
      {"mount(/a|/b)", true},
      {"mountain/x", false},
      {"mnt/x", false},
      {"mount", false},
      {"mount/a|mount/b", true},   // the common prefix is factored out
      {"mount/a|mounts/b", true},  // after the factored "mount", an alternative can start with "/"
      {"[m]ount/x", true},          // a one-rune class is a literal
      {"[mM]OUNT/x", false},        // fold-case only on the first rune: "OUNT" is not "ount"
      {"(?i)[mM]OUNT/x", true},
      {R"(\Amount\/x)", true},
      {"mount/?x", true},
      {"(mount)/x", true},
      {"(?P<dir>mount)/x", true},
      {"mo(?:un)t/x", true},
      {"m{1}ount/x", true},
      {"(?:m){1,1}ount/x", true},
      {"mount(?:/){2}", true},
      {"mount\\x2Fx", true},
      {"mount\\x{2F}x", true},
      {".*mount/x", false},
      {"mount[/]x", true},
      {"mount[/a]x", true},
      {"mount.x", true},       // "." can start with "/"
      {"mount\\d", false},
      {"mount(?:)/x", true},   // an empty group can be empty
      {"mount\\b/x", true},    // an assertion can be empty
      {"mount[^/]x", false},
      {"^^mount/x", true},
      {"(?m)^mount/x", true},
      {"x|mount/", false},
      {"(", false},
      {"mount[", false},
      {"[[:alpha:]]", false},  // not read: answers no
      {"\\pLmount/", false},
      {"", false},
      {"mount**", false},
      {"\xff", false},
      {"mount\\Q/x\\E", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchNamesMount(c.expr), c.want) << c.expr;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
