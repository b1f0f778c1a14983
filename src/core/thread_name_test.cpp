#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace quorvand::core {
namespace {

std::string nameOfThisThread() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(NameThreadTest, NamesTheCallingThreadAndCutsLongNames) {
  std::string named, inherited, cut;
  std::thread([&] {
    NameThread("closer");
    named = nameOfThisThread();
    std::thread([&] { inherited = nameOfThisThread(); }).join();
    NameThread("a-name-far-longer-than-fifteen");
    cut = nameOfThisThread();
  }).join();
  EXPECT_EQ(named, "closer");
  // What NameThread is for: without it a thread shows its maker's name.
  EXPECT_EQ(inherited, "closer");
  EXPECT_EQ(cut, "a-name-far-long");
}

}  // namespace
}  // namespace quorvand::core
