/*
 * Makes a field's value the event's time and removes the field. Process finds the value and turns
 * it into nanoseconds since the epoch according to its type: numbers are scaled by the unit, texts
 * go through parseString, which reads decimal seconds or hands over to the layouts. parseLayout
 * also fills in date parts the text lacks, using the clock. Time and field change only after a
 * value has been obtained; failures on the way tag the event instead. Settings are completed in
 * the constructor and only read afterwards.
 */
#include "pipeline/pipes/time_extract/time_extract.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <variant>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline::pipes::time_extract {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

constexpr std::string_view kSyslog = "@syslog";
constexpr std::string_view kUnixTimestamp = "@unixtimestamp";
constexpr std::string_view kTag = "time_extract";

// The zone rules of a configured location, as the layouts ask for them.
class zoneRules final : public core::timefmt::Location {
 public:
  // Shares ownership of the location, so it lives as long as the rules that refer to it.
  explicit zoneRules(std::shared_ptr<const core::ini::Location> loc) : loc_(std::move(loc)) {}
  core::timefmt::Zone Lookup(int64_t unix) const override {
    auto z = loc_->Lookup(std::chrono::sys_seconds(std::chrono::seconds(unix)));
    return core::timefmt::Zone{z.offset, z.abbrev};
  }

 private:
  std::shared_ptr<const core::ini::Location> loc_;
};

// A time as nanoseconds since the epoch, or nothing when it does not fit.
std::optional<int64_t> fromSeconds(double seconds) {
  // An int64 of nanoseconds ends near 9.22e9 seconds. This coarse bound, which also refuses NaN
  // and infinities, keeps the casts below defined; the overflow checks catch what lies between,
  // such as 9.25e9.
  if (!std::isfinite(seconds) || seconds >= 9.3e9 || seconds <= -9.3e9) return std::nullopt;
  double whole = std::trunc(seconds);
  auto sec = static_cast<int64_t>(whole);
  // trunc rounds toward zero, so both parts have the same sign: -1.5 becomes -1 second and
  // -500000000 nanoseconds, together -1500000000.
  auto nanos = static_cast<int64_t>((seconds - whole) * 1e9);
  int64_t ns;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return ns;
}

// Reads a decimal floating-point number the way configuration numbers are
// read: an optional sign, digits with a fraction and exponent, or
// "inf"/"infinity"/"nan" in any case. The error reads like
// `strconv.ParseFloat: parsing "x": invalid syntax`.
core::Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is handled here for both.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number must use up the text: "12abc" and "12 " are refused, not read as 12.
  bool whole = !body.empty() && end == body.data() + body.size();
  // The last condition refuses a second sign. from_chars would accept the "-5" left over from
  // "--5", and the result would be turned into 5.
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (!body.empty() && (body[0] == '+' || body[0] == '-')))
    return core::Fail("strconv.ParseFloat: parsing " + core::text::Quote(s) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return core::Fail("strconv.ParseFloat: parsing " + core::text::Quote(s) + ": value out of range");
  return negative ? -v : v;
}

class pipe final : public PipeProcessor, public Closer {
 public:
  pipe(Config config, core::Clock& clock) : gauge_("time_extract"), config_(std::move(config)), clock_(clock) {
    // The defaults come first because the zone rules and the layouts below are built from them.
    if (config_.Layout.empty()) config_.Layout = std::string(core::timefmt::kRFC3339Nano);
    if (!config_.Location) config_.Location = core::ini::Location::Local();
    if (config_.NumericUnit.count() == 0) config_.NumericUnit = std::chrono::seconds(1);
    rules_ = std::make_unique<zoneRules>(config_.Location);
    if (config_.Layout == kSyslog) {
      // An "@syslog" text may be a full RFC 3339 time or the classic form without a year, so two
      // layouts are kept.
      first_.emplace(core::timefmt::kRFC3339Nano);
      layout_ = core::timefmt::Layout("Jan _2 15:04:05");
    } else if (config_.Layout != kUnixTimestamp) {
      layout_ = core::timefmt::Layout(config_.Layout);
    }
  }

  std::string Name() const override { return "time_extract"; }
  core::Result<void> Close() override { return gauge_.Close(); }

  void Process(const Context&, Event& ev) override {
    if (!ev.EventFields) return;
    // `name` ends up as the spelling that was found, since the field is erased by it at the end.
    std::string name = config_.Field;
    const FieldValue* v = ev.EventFields->V.get(name);
    if (v == nullptr) {
      name = OtherSpelling(config_.Field);
      v = ev.EventFields->V.get(name);
    }
    // A null value is treated like a missing field: no tag and no change.
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return;

    std::optional<int64_t> at;
    if (const auto* i = std::get_if<int64_t>(v)) {
      int64_t ns;
      // The product is taken as nanoseconds: with a unit of one millisecond, 1500 becomes
      // 1500000000. On overflow `at` stays empty and the event is tagged below.
      if (!__builtin_mul_overflow(*i, config_.NumericUnit.count(), &ns)) at = ns;
    } else if (const auto* d = std::get_if<double>(v)) {
      double ns = *d * static_cast<double>(config_.NumericUnit.count());
      // The bounds are plus and minus 2^63. The upper one is excluded because int64 ends one below
      // it, the lower one is itself a valid value; casting a double outside them is undefined.
      if (std::isfinite(ns) && ns < 9.2233720368547758e18 && ns >= -9.2233720368547758e18)
        at = static_cast<int64_t>(ns);
    } else if (const auto* s = std::get_if<std::string>(v)) {
      if (!parseString(*s, at)) {
        ev.ErrorTag(kTag);
        return;
      }
    } else if (const auto* r = std::get_if<TextRef>(v)) {
      if (!*r) return;
      if (!parseString(**r, at)) {
        ev.ErrorTag(kTag);
        return;
      }
    } else {
      return;
    }
    if (!at) {
      // A number that does not fit a time is as unparsable as bad text.
      ev.ErrorTag(kTag);
      return;
    }
    ev.Time = Time(std::chrono::nanoseconds(*at));
    // The field set may be shared with other holders, who must not lose the field, so it is cloned
    // before the erase. From here on `v` may point into a set this event no longer holds, which is
    // why the erase goes by name.
    if (ev.EventFields.use_count() > 1) ev.EventFields = ev.EventFields->Clone();
    ev.EventFields->V.erase(name);
  }

 private:
  // False when the text is not a time (logged and to be tagged); true with
  // the time, or true with none for a time out of range (to be tagged).
  bool parseString(const std::string& text, std::optional<int64_t>& at) {
    if (config_.Layout == kUnixTimestamp) {
      auto f = parseFloat(text);
      if (!f) {
        logger().Debug().Printf("failed to parse unix timestamp {}: {}", core::text::Quote(text), f.error().Message());
        return false;
      }
      // parseFloat accepts "inf" and "nan"; they are refused here, together with seconds too large
      // for the result.
      at = fromSeconds(*f);
      if (!at) {
        logger().Debug().Printf("failed to parse unix timestamp {}: {}", core::text::Quote(text),
                                "value out of range");
        return false;
      }
      return true;
    }
    if (first_) {
      // A match here is a complete date with its own offset, so it skips the completion in
      // parseLayout. A failure is not logged, because the second layout still gets its turn.
      if (auto m = first_->ParseInLocation(text, *rules_)) {
        at = m->ToTime().time_since_epoch().count();
        return true;
      }
    }
    return parseLayout(text, at);
  }

  // Reads the text, then supplies year, month and day in that order from the current date.
  // Whenever the result lies after now, the last unit supplied is stepped back by one, so "23:30"
  // read at 08:00 with month and day set becomes yesterday's 23:30.
  bool parseLayout(const std::string& text, std::optional<int64_t>& at) {
    auto parsed = layout_.ParseInLocation(text, *rules_);
    if (!parsed) {
      logger().Debug().Printf("failed to parse time {} with layout {}: {}", core::text::Quote(text),
                              core::text::Quote(config_.Layout), parsed.error().Message());
      return false;
    }
    core::timefmt::Moment m = *parsed;
    // Dates are completed in the zone the time was read in: the configured
    // zone, or the offset the text carried.
    std::optional<core::timefmt::FixedZone> fixed;
    const core::timefmt::Location* zone = rules_.get();
    // If the zone read differs from what the rules give for that instant, the text brought its own
    // offset. `fixed` is declared outside this block because `zone` points to it until the end of
    // the method.
    if (!(m.zone == rules_->Lookup(m.Unix))) {
      fixed.emplace(m.zone.Name, m.zone.Offset);
      zone = &*fixed;
    }
    core::timefmt::Time nowTime(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()));
    core::timefmt::Moment now = core::timefmt::Moment::FromTime(nowTime);
    // The first conversion serves only to find the offset in force now. The current date must be
    // taken in the text's zone: 23:30 UTC on 31 December is already the next year at +01:00.
    now = core::timefmt::Moment::FromTime(nowTime, zone->Lookup(now.Unix));
    core::timefmt::Civil nowCivil = core::timefmt::Split(now);
    auto after = [&](const core::timefmt::Moment& t) {
      return t.Unix > now.Unix || (t.Unix == now.Unix && t.Nanos > now.Nanos);
    };
    // Moves the calendar fields and rebuilds the moment in `zone`, keeping the time of day. It
    // relies on Date to carry fields out of range, such as month 0 after stepping back from
    // January.
    auto addDate = [&](const core::timefmt::Moment& t, int64_t years, int64_t months, int64_t days) {
      core::timefmt::Civil c = core::timefmt::Split(t);
      return core::timefmt::Date(c.Year + years, c.Month + months, c.Day + days, c.Hour, c.Minute, c.Second,
                                 c.Nanosecond, *zone);
    };
    // Year 0 stands for a text without a year. On 1 January 2024, "Dec 31 23:59:00" first becomes
    // the end of 2024, which is ahead of now, and then goes back to 2023. With SetMonth or SetDay
    // the date is not final yet, so stepping back is left to those steps.
    if (core::timefmt::Split(m).Year == 0) {
      m = addDate(m, nowCivil.Year, 0, 0);
      if (after(m) && !config_.SetMonth && !config_.SetDay) m = addDate(m, -1, 0, 0);
    }
    if (config_.SetMonth) {
      // A layout without a month yields January, hence the minus one. On 10 March, day 15 becomes
      // 15 March, then 15 February because March's is still to come.
      m = addDate(m, 0, nowCivil.Month - 1, 0);
      if (after(m) && !config_.SetDay) m = addDate(m, 0, -1, 0);
    }
    if (config_.SetDay) {
      m = addDate(m, 0, 0, nowCivil.Day - 1);
      if (after(m)) m = addDate(m, 0, 0, -1);
    }
    at = m.ToTime().time_since_epoch().count();
    return true;
  }

  PipeGauge gauge_;
  Config config_;
  core::Clock& clock_;
  std::unique_ptr<zoneRules> rules_;
  // "@syslog" tries RFC 3339 first.
  std::optional<core::timefmt::Layout> first_;
  // Stays default-built for "@unixtimestamp", where parseString returns before it would be used.
  core::timefmt::Layout layout_;
};

}  // namespace

// Process writes to no member, so the returned processor can be shared between pipelines.
std::shared_ptr<PipeProcessor> NewProcessor(Config config, core::Clock& clock) {
  return std::make_shared<pipe>(std::move(config), clock);
}

}  // namespace quorvand::pipeline::pipes::time_extract
