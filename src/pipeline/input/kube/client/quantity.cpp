#include "pipeline/input/kube/client/quantity.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/metrics/vec.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

const core::metrics::CounterVec& parserErrorFamily() {
  static const core::metrics::CounterVec family = core::metrics::NewCounterVec(
      "parser_error",
      "Kubernetes resource quantity strings (CPU/memory limits/requests) that failed to parse, classified by reason: "
      "regex_mismatch (input shape unrecognized), mantissa_float (numeric part invalid), exponent_int (decimal "
      "exponent invalid), binary_suffix (unknown Ki/Mi/... suffix), decimal_suffix (unknown K/M/... suffix).",
      {"reason"});
  return family;
}

// Made with the first use of the package (the family is registered with
// the process's other metrics at start).
struct quantityParser {
  core::metrics::Counter* regexMismatch = parserErrorFamily().WithLabels({"regex_mismatch"});
  core::metrics::Counter* mantissaFloat = parserErrorFamily().WithLabels({"mantissa_float"});
  core::metrics::Counter* exponentInt = parserErrorFamily().WithLabels({"exponent_int"});
  core::metrics::Counter* binarySuffix = parserErrorFamily().WithLabels({"binary_suffix"});
  core::metrics::Counter* decimalSuffix = parserErrorFamily().WithLabels({"decimal_suffix"});
};

// The power of the scale of a suffix letter; 0 for none. Lower-case "m" is
// a binary letter only ("mi"); "e" never reaches here.
int scalePower(char c, bool binary) {
  switch (c) {
    case 'K': case 'k': return 1;
    case 'M': return 2;
    case 'm': return binary ? 2 : 0;
    case 'G': case 'g': return 3;
    case 'T': case 't': return 4;
    case 'P': case 'p': return 5;
    case 'E': return 6;
    default: return 0;
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool scaleLetter(char c) { return std::string_view("KMGTPEkmgtpe").find(c) != std::string_view::npos; }

// Splits value into its number and suffix when it has the shape
// ^([0-9]+(\.[0-9]+)?)(m|[KMGTPEkmgtpe]i?|e[0-9]+|[A-Za-z]i)?$ (a binary
// suffix of any letter is taken as one, so that an unknown one such as "Xi"
// is told apart from a text of another shape). Scanned by hand: a regular
// expression with captures cost more than the rest of the parse.
bool split(std::string_view value, std::string_view& number, std::string_view& suffix) {
  size_t i = 0;
  while (i < value.size() && digit(value[i])) ++i;
  if (i == 0) return false;
  if (i < value.size() && value[i] == '.') {
    size_t j = i + 1;
    while (j < value.size() && digit(value[j])) ++j;
    if (j == i + 1) return false;
    i = j;
  }
  number = value.substr(0, i);
  suffix = value.substr(i);
  if (suffix.empty() || suffix == "m") return true;
  if (suffix.size() == 1) return scaleLetter(suffix[0]);
  if (suffix.size() == 2 && suffix[1] == 'i' && letter(suffix[0])) return true;
  if (suffix[0] != 'e') return false;
  for (char c : suffix.substr(1))
    if (!digit(c)) return false;
  return true;
}

const quantityParser& parser() {
  static const quantityParser p;
  return p;
}

[[maybe_unused]] const bool registered = (parser(), true);

core::Error sizeError(std::string_view value) { return core::Error(fmt::format("could not parse {} as size", value)); }

core::Result<double> fail(core::metrics::Counter* c, core::Error err) {
  c->Increment();
  return core::Fail(std::move(err));
}

}  // namespace

core::Result<double> ParseKubeValue(std::string_view value) {
  if (value.empty()) return 0.0;
  const quantityParser& p = parser();
  std::string_view number, suffix;
  if (!split(value, number, suffix)) return fail(p.regexMismatch, sizeError(value));
  double n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return fail(p.mantissaFloat,
                core::Error(fmt::format("strconv.ParseFloat: parsing {}: {}", core::text::Quote(number), why)));
  }
  if (suffix.empty()) return n;
  if (suffix == "m") return n / 1000;
  if (suffix.front() == 'e') {
    std::string_view digits = suffix.substr(1);
    uint64_t exp = 0;
    auto [e, eec] = std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    if (digits.empty() || eec != std::errc() || e != digits.data() + digits.size()) {
      const char* why = eec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return fail(p.exponentInt,
                  core::Error(fmt::format("strconv.ParseUint: parsing {}: {}", core::text::Quote(digits), why)));
    }
    if (exp > 308) return std::numeric_limits<double>::infinity();
    return n * std::pow(10.0, static_cast<double>(exp));
  }
  // A binary suffix (a letter and "i") scales by 1024, a decimal one by 1000.
  bool binary = suffix.size() == 2;
  int power = scalePower(suffix.front(), binary);
  if (power == 0) {
    if (binary) return fail(p.binarySuffix, sizeError(value));
    return fail(p.decimalSuffix, sizeError(value));
  }
  return n * std::pow(binary ? 1024.0 : 1000.0, power);
}

int64_t parserErrors(std::string_view reason) { return parserErrorFamily().WithLabels({reason})->Get().Value; }

}  // namespace quorvand::pipeline::input::kube::client
