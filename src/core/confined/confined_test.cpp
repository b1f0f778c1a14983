#include "core/confined/confined.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

class ConfinedTest : public ::testing::Test {
 protected:
  ConfinedTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand confined-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "root/real");
    std::ofstream(dir_ / "root/real/f") << "x";
    std::ofstream(dir_ / "outside") << "y";
    std::filesystem::create_directory_symlink("real", dir_ / "root/inner");
    std::filesystem::create_symlink("real/f", dir_ / "root/last");
    std::filesystem::create_symlink(dir_ / "outside", dir_ / "root/out");
    rootFd_ = ::open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~ConfinedTest() override {
    ::close(rootFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // 0 when rel opens, else the errno.
  int opens(const std::string& rel, uint64_t flags, Links links) {
    const int fd = OpenBeneath(rootFd_, rel, flags, 0, links);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  std::filesystem::path dir_;
  int rootFd_ = -1;
};

TEST_F(ConfinedTest, LinksBeneathTheRootAreFollowedUnlessRefused) {
  struct tc {
    const char* rel;
    uint64_t flags;
    int beneath;
    int refuse;
  };
  for (const auto& c : std::vector<tc>{
           {"real/f", O_RDONLY, 0, 0},
           {"inner/f", O_RDONLY, 0, ELOOP},             // a link in a middle element
           {"last", O_RDONLY, 0, ELOOP},                // a link in the last element
           {"last", O_RDONLY | O_NOFOLLOW, ELOOP, ELOOP},
           {"last", O_PATH | O_NOFOLLOW, 0, 0},         // the link itself
           {"out", O_RDONLY, EXDEV, ELOOP},             // out of the root either way
           {"../outside", O_RDONLY, EXDEV, EXDEV},
       }) {
    EXPECT_EQ(opens(c.rel, c.flags, Links::kBeneath), c.beneath) << c.rel;
    EXPECT_EQ(opens(c.rel, c.flags, Links::kRefuse), c.refuse) << c.rel;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::confined
