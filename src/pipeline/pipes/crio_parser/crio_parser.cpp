#include "pipeline/pipes/crio_parser/crio_parser.h"

#include <chrono>
#include <cstring>
#include <string>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/pipes/internal/streams/streams.h"

namespace quorvand::pipeline::pipes::crio_parser {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "dddd-dd-ddTdd:dd:dd": a date and time of day of fixed width.
bool fixedSecond(std::string_view s) {
  static constexpr std::string_view kShape = "0000-00-00T00:00:00";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !digit(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

core::Result<Time> parser::parseTime(std::string_view text) {
  if (haveSecond_ && text.size() > kSecondLength &&
      std::memcmp(text.data(), second_.data(), kSecondLength) == 0) {
    // The rest as the full reading takes it: an optional fraction (digits
    // past the ninth dropped), then "Z" or a ±hh:mm offset, then nothing.
    // Anything else is left to the full reading, and so is its error.
    std::string_view s = text.substr(kSecondLength);
    int64_t nsec = 0;
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && digit(s[1])) {
      size_t n = 1;
      int digits = 0;
      while (n < s.size() && digit(s[n])) {
        if (digits < 9) {
          nsec = nsec * 10 + (s[n] - '0');
          ++digits;
        }
        ++n;
      }
      for (; digits < 9; ++digits) nsec *= 10;
      s.remove_prefix(n);
    }
    bool read = false;
    int64_t offset = 0;
    if (s == "Z") {
      read = true;
    } else if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && digit(s[1]) && digit(s[2]) && s[3] == ':' &&
               digit(s[4]) && digit(s[5])) {
      const int hr = (s[1] - '0') * 10 + (s[2] - '0');
      const int mi = (s[4] - '0') * 10 + (s[5] - '0');
      if (hr <= 24 && mi <= 60) {
        offset = (hr * 60 + mi) * 60;
        if (s[0] == '-') offset = -offset;
        read = true;
      }
    }
    if (read) return secondTime_ - std::chrono::seconds(offset) + std::chrono::nanoseconds(nsec);
  }
  auto t = core::text::ParseRFC3339(text);
  if (t && fixedSecond(text)) {
    // Kept only where an offset and a fraction cannot carry the instant
    // past what Time holds (about 1677 to 2262), which the full reading
    // saturates at.
    std::string second(text.substr(0, kSecondLength));
    const int year = std::stoi(second.substr(0, 4));
    auto base = core::text::ParseRFC3339(second + "Z");
    if (base && year > 1678 && year < 2261) {
      std::memcpy(second_.data(), second.data(), kSecondLength);
      secondTime_ = *base;
      haveSecond_ = true;
    }
  }
  return t;
}

parser::parser() : gauge_(kName), errors_(PipeErrorFamily().WithLabels({kName})) {}

void parser::reject(Event& event) {
  errors_->Increment();
  event.ErrorTag(kName);
}

void parser::Process(const Context&, Event& event) {
  Line line;
  if (!Split(event.Message.view(), line)) return reject(event);
  auto t = parseTime(line.time);
  if (!t) {
    logger().Debug().Printf("crio_parser: failed to parse timestamp {}: {}", core::text::Quote(line.time),
                            t.error().Message());
    return reject(event);
  }
  event.Time = *t;
  if (!event.EventFields) event.EventFields = std::make_shared<pipeline::EventFields>();
  streams::SetStream(event.EventFields->V, line.stream);
  // The message is the tail of the line: moved to the front of the same
  // bytes, never copied into a new buffer.
  event.Message.assign(line.message);
}

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<PipeStream>(std::make_shared<parser>()); }

}  // namespace quorvand::pipeline::pipes::crio_parser
