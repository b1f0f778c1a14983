#include "pipeline/input/prometheus/quorvand_metrics.h"

#include <ostream>
#include <streambuf>

#include "core/httpx/body.h"
#include "core/log/logger.h"
#include "core/metrics/exposition.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/input/prometheus/cycle_input.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

constexpr std::string_view kSelfName = "quorvand_metrics";

// A stream buffer that appends to a text, which keeps its storage from one
// reading to the next (a large registry writes megabytes each time).
class textBuf final : public std::streambuf {
 public:
  explicit textBuf(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

class quorvandMetricsInput final : public cycleInput {
 public:
  quorvandMetricsInput(EventAnnotations annotations, core::Duration interval, std::unique_ptr<sampleEmitter> emitter,
                       core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist,
                       core::metrics::Registry* registry)
      : cycleInput(std::string(kSelfName), std::move(annotations), interval, std::move(emitter), std::move(whitelist),
                   std::move(blacklist)),
        registry_(registry) {}

  std::string Name() const override { return std::string(kSelfName); }

 protected:
  core::Result<std::unique_ptr<Parser>> startReading(const Context&) override {
    // The previous reading's parser is gone by now: its text is free.
    text_.clear();
    textBuf buf(text_);
    std::ostream out(&buf);
    auto written = registry_ ? core::metrics::WritePrometheus(*registry_, out) : core::metrics::WritePrometheus(out);
    if (!written) return std::unexpected(written.error());
    return Parser::NewInMemory("self", true, text_);
  }

 private:
  core::metrics::Registry* registry_;
  // The text of the reading under way, read in place by its parser.
  std::string text_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewQuorvandMetricsInput(core::Duration interval,
                                                             const std::shared_ptr<EventFields>& fields,
                                                             const NamedPatterns& whitelist,
                                                             const NamedPatterns& blacklist,
                                                             EventAnnotations annotations,
                                                             const MetricsRouting& routing,
                                                             core::metrics::Registry* registry, core::Clock& clock) {
  auto copied = fields ? fields->Clone() : std::make_shared<EventFields>();
  if (annotations.Type.empty()) annotations.Type = "prometheus";
  if (annotations.Source.empty()) annotations.Source = "quorvand_metrics";
  auto white = core::regexpx::CompileMultiRegexp(whitelist);
  if (!white) return core::Fail(core::Error::Wrap("failed to compile whitelist. " + white.error().Message(), white.error()));
  if (*white) logger().Debug().Printf("quorvand-metrics whitelist = {}", white->String());
  auto black = core::regexpx::CompileMultiRegexp(blacklist);
  if (!black) return core::Fail(core::Error::Wrap("failed to compile blacklist. " + black.error().Message(), black.error()));
  if (*black) logger().Debug().Printf("quorvand-metrics blacklist = {}", black->String());
  auto emitter = std::make_unique<sampleEmitter>(std::string(kSelfName), annotations, copied, true, interval,
                                                 core::regexpx::Regexp(), routing, clock);
  emitter->quietNullType = true;
  return std::make_shared<quorvandMetricsInput>(std::move(annotations), interval, std::move(emitter), *white, *black,
                                                registry);
}

}  // namespace quorvand::pipeline::input::prometheus
