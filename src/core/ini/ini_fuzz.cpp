// Fuzz target for the INI parser and the unmarshaller behind it.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/ini_fuzz/) by the test run.
//
// Checks, for any input: parsing never fails below the line limit, the text
// and stream readers agree, every section name and key is trimmed and
// lower-case, the default section is present, overriding a map with itself
// changes nothing, and unmarshalling into a record of every value kind
// returns either success or an error without crashing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini/env.h"
#include "core/ini/ini.h"
#include "core/ini/unmarshal.h"
#include "core/log/logger.h"

namespace ini = quorvand::core::ini;

namespace {

struct Section {
  std::string Text;
  bool Flag = false;
  int32_t Int32 = 0;
  int64_t Int64 = 0;
  uint32_t Uint32 = 0;
  uint64_t Uint64 = 0;
  double Float = 0;
  ini::Size Bytes;
  ini::Duration Wait{};
  ini::Regex Pattern;
  std::optional<bool> MaybeFlag;
  std::optional<int64_t> MaybeInt;
  std::optional<ini::Duration> MaybeWait;
  std::string Index;
  std::map<std::string, std::string> Fields;
  std::map<std::string, ini::Regex> Patterns;
  std::map<std::string, std::optional<ini::Size>> Sizes;

  static const ini::Fields<Section>& IniFields() {
    using C = Section;
    static const ini::Fields<C> fields{
        {"text", &C::Text},
        {"flag,f", &C::Flag},
        {"int32,i", &C::Int32},
        {"int64", &C::Int64},
        {"uint32,u", &C::Uint32},
        {"uint64", &C::Uint64},
        {"float", &C::Float},
        {"bytes,b", &C::Bytes},
        {"wait,w", &C::Wait},
        {"pattern,p", &C::Pattern},
        {"maybeflag", &C::MaybeFlag},
        {"maybeint", &C::MaybeInt},
        {"maybewait", &C::MaybeWait},
        {"index,elasticsearch.datastream", &C::Index},
        {"fields.", &C::Fields},
        {"p.", &C::Patterns},
        {"size.,s.", &C::Sizes},
    };
    return fields;
  }
};

struct Record {
  std::shared_ptr<Section> A;
  std::map<std::string, std::shared_ptr<Section>> Family;
  static const ini::Fields<Record>& IniFields() {
    static const ini::Fields<Record> fields{{"a,", &Record::A}, {"f::,", &Record::Family}};
    return fields;
  }
};

constexpr std::string_view kWhite = " \t\r\n\v\f";

bool trimmed(std::string_view s) {
  return s.empty() || (kWhite.find(s.front()) == kWhite.npos && kWhite.find(s.back()) == kWhite.npos);
}

bool clean(std::string_view s) {
  if (!trimmed(s)) return false;
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  quorvand::core::log::SetOutput(sink);
  quorvand::core::log::SetLevels({{"", "trace"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = ini::Parse(text);
  if (!content) {
    if (size <= ini::kMaxLineSize) std::abort();  // only over-long lines may fail
    return 0;
  }
  std::istringstream in{std::string(text)};
  auto streamed = ini::Parse(in);
  if (!streamed || *streamed != *content) std::abort();
  if (!content->contains("")) std::abort();
  for (const auto& [name, values] : *content) {
    if (!clean(name)) std::abort();
    for (const auto& [key, value] : values) {
      if (!clean(key) || !trimmed(value)) std::abort();
    }
  }
  ini::Content merged = *content;
  merged.Override(*content);
  if (merged != *content) std::abort();

  // Environment entries built from the lines of the input.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < 16) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::string_view> entries(lines.begin(), lines.end());
  ini::OverrideEnvEntries("Q_", entries, merged);

  Record record;
  (void)ini::UnmarshalContent(merged, &record);
  for (const auto& [name, values] : merged) {
    for (const auto& [key, value] : values) {
      (void)ini::ParseSize(value);
      (void)ini::ParseBool(value);
    }
  }
  return 0;
}
