// Test helper of the macOS backend's tests: a configuration loaded from a
// file as the daemon loads it, with a [general] that names macOS first.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "configuration/configuration.h"
#include "configuration/load.h"
#include "tests/support/process.h"

namespace quorvand::environment::macos::testing {

inline std::shared_ptr<const configuration::Configuration> LoadMacOS(const std::string& sections) {
  testsupport::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  dir.Write("conf/quorvand.conf", "[general]\nenvironment = macos\nlogLevel = info\ndefaultOutput = devnull\ndataPath = " +
                                      data.string() + "\n" + sections);
  configuration::Options opts;
  opts.ConfFile = (dir.path() / "conf").string();
  auto c = configuration::Load(opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  if (!c) return std::make_shared<configuration::Configuration>();
  return std::move(*c);
}

}  // namespace quorvand::environment::macos::testing
