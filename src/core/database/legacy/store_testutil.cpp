/*
 * Reads and writes whole files byte for byte and lists directories, so that tests can build
 * damaged store files and compare what a run left behind.
 */
#include "core/database/legacy/store_testutil.h"

#include <fstream>
#include <sstream>

namespace quorvand::core::database::legacy::testing {

std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  // Subdirectories are listed too, which is how tests find a snapshot.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace quorvand::core::database::legacy::testing
