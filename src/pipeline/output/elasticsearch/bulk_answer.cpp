#include "pipeline/output/elasticsearch/bulk_answer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "pipeline/output/httpout/esbulk/response.h"

namespace quorvand::pipeline::output::elasticsearch {

namespace {

// A JSON number as an integer within [lo, hi], or 0. nlohmann's get<int>
// casts a double or a large unsigned straight to int, which is undefined
// once it is out of range; an answer from the network decides that range.
int64_t boundedInteger(const nlohmann::json& v, int64_t lo, int64_t hi) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t n = v.get<int64_t>();
    return n < lo || n > hi ? 0 : n;
  }
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    return n > static_cast<uint64_t>(hi) ? 0 : static_cast<int64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

core::Result<bulkAnswerRead> readBulkAnswer(std::string_view body, int64_t count) {
  bulkAnswerRead out;
  auto parsed = core::jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) {
    out.unreadable = true;
    return out;
  }
  const nlohmann::json& doc = *parsed;
  bulkAnswer& a = out.answer;
  if (auto it = doc.find("took"); it != doc.end())
    a.took = boundedInteger(*it, 0, std::numeric_limits<int64_t>::max() / 2);
  if (auto it = doc.find("errors"); it != doc.end() && it->is_boolean()) a.errors = it->get<bool>();
  if (auto it = doc.find("items"); it != doc.end() && it->is_array()) {
    a.statuses.reserve(it->size());
    a.reasons.reserve(it->size());
    for (const auto& item : *it) {
      int status = 0;
      std::string reason;
      if (item.is_object()) {
        if (auto c = item.find("create"); c != item.end() && c->is_object()) {
          if (auto s = c->find("status"); s != c->end())
            status = static_cast<int>(boundedInteger(*s, 0, std::numeric_limits<int>::max()));
          if (auto e = c->find("error"); e != c->end() && e->is_object()) {
            if (auto r = e->find("reason"); r != e->end() && r->is_string())
              reason = httpout::esbulk::truncateReason(r->get_ref<const std::string&>());
          }
        }
      }
      a.statuses.push_back(status);
      a.reasons.push_back(std::move(reason));
    }
  }
  if (a.errors && static_cast<int64_t>(a.statuses.size()) < count) {
    return core::Fail(
        fmt::format("bulk response reports errors but carries {} items for {} events", a.statuses.size(), count));
  }
  return out;
}

}  // namespace quorvand::pipeline::output::elasticsearch
