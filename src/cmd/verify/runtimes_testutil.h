// Helpers of the runtime blocks' tests: a configuration loaded as the
// command loads it, fixture trees, and the lines of one block of a report.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/load.h"
#include "tests/support/process.h"

namespace quorvand::cmd::verify::runtimetest {

namespace fs = std::filesystem;

class RuntimeChecksFixture : public ::testing::Test {
 protected:
  // [general] of the environment, then the sections, read from a file.
  std::shared_ptr<const configuration::Configuration> Load(const std::string& environment,
                                                           const std::string& sections,
                                                           const std::string& general = "") {
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data);
    dir_.Write("conf/quorvand.conf", "[general]\nenvironment = " + environment +
                                         "\nlogLevel = info\ndefaultOutput = devnull\ndataPath = " + data.string() +
                                         "\n" + general + "\n" + sections);
    configuration::Options opts;
    opts.ConfFile = (dir_.path() / "conf").string();
    auto c = configuration::Load(opts);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return std::make_shared<configuration::Configuration>();
    return std::move(*c);
  }

  // A path below the test's folder, as text.
  std::string P(const std::string& rel) const { return (dir_.path() / rel).string(); }
  // Makes the folder rel (and its parents); returns its path.
  std::string Mkdir(const std::string& rel) const {
    fs::create_directories(dir_.path() / rel);
    return P(rel);
  }
  std::string Write(const std::string& rel, const std::string& content = "") const {
    return dir_.Write(rel, content).string();
  }

  testsupport::TempDir dir_;
};

// The lines of the block titled title ("  Docker configuration:"), without
// the title, up to the next block's opening or the report's end; empty when
// it is absent.
inline std::vector<std::string> blockLines(const std::string& text, const std::string& title) {
  std::vector<std::string> lines;
  size_t at = text.find(" \n" + title + "\n");
  if (at == std::string::npos) return lines;
  size_t start = at + title.size() + 3;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line == " " || line.empty()) break;
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

inline bool hasBlock(const std::string& text, const std::string& title) {
  return text.find(" \n" + title + "\n") != std::string::npos;
}

// A 64-hex container id made of one digit.
inline std::string containerID(char digit) { return std::string(64, digit); }

}  // namespace quorvand::cmd::verify::runtimetest
