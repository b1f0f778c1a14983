/*
 * Finds or cuts out the top-level "index" member of a JSON record by walking its members once and
 * noting byte positions, so the other bytes are never re-encoded. Both functions hand walkObject a
 * callback that must consume each member's value; an error from the walk is returned as the
 * result. Reading keeps the last index seen, while stripping collects spans to drop and then
 * copies the gaps between them.
 */
#include "pipeline/output/httpout/hec/record_index.h"

#include <vector>

#include "pipeline/output/httpout/hec/json_scan.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

constexpr std::string_view kIndexMember = "index";

const core::Error& errNotObject() {
  static const core::Error err("record is not a JSON object");
  return err;
}

}  // namespace

core::Result<recordIndex> topLevelIndex(std::string_view record) {
  jsonScan s(record);
  recordIndex out;
  auto err = walkObject(s, errNotObject(), [&](std::string_view name, size_t) -> std::optional<core::Error> {
    if (!jsonScan::rawEquals(name, kIndexMember)) return s.skipValue();
    out.exists = true;
    if (s.peek() == '"') {
      auto raw = s.rawString();
      if (!raw) return raw.error();
      out.value = raw->find('\\') == std::string_view::npos ? std::string(*raw) : jsonScan::decode(*raw);
      out.isString = true;
      return std::nullopt;
    }
    // A later non-string "index" overrides an earlier string one.
    out.value.clear();
    out.isString = false;
    return s.skipValue();
  });
  if (err) return std::unexpected(*err);
  if (!s.atEnd()) return std::unexpected(core::Error("record has trailing content"));
  return out;
}

core::Result<strippedRecord> stripTopLevelIndex(std::string_view record) {
  jsonScan s(record);
  struct span {
    size_t begin, end;
  };
  // Records carry one "index" member, rarely two: keep the spans inline.
  span inlineSpans[4];
  std::vector<span> more;
  size_t count = 0;
  auto add = [&](span sp) {
    span* last = count == 0 ? nullptr : (count <= 4 ? &inlineSpans[count - 1] : &more.back());
    // Without merging, the second of two leading indexes would survive: in
    // {"index":"a","index":"b"} the first span is [1,12), taking its comma moves the end to 13,
    // and the copy loop would skip a span beginning at 12.
    if (last != nullptr && last->end == sp.begin) {
      last->end = sp.end;  // adjacent spans merge
      return;
    }
    if (count < 4) {
      inlineSpans[count] = sp;
    } else {
      more.push_back(sp);
    }
    ++count;
  };
  // 0 can mean "not set yet" because the opening brace puts the first member's start at 1 or
  // later.
  size_t firstBegin = 0;
  auto err = walkObject(s, errNotObject(), [&](std::string_view name, size_t prevEnd) -> std::optional<core::Error> {
    if (firstBegin == 0) firstBegin = prevEnd;
    // The value must be skipped before the name is tested, since s.pos() then gives the span's
    // end.
    if (auto e = s.skipValue()) return e;
    if (jsonScan::rawEquals(name, kIndexMember)) add({prevEnd, s.pos()});
    return std::nullopt;
  });
  if (err) return std::unexpected(*err);
  if (count == 0) return strippedRecord{std::string(record), false};

  auto at = [&](size_t i) -> span& { return i < 4 ? inlineSpans[i] : more[i - 4]; };
  span& first = at(0);
  if (first.begin == firstBegin) {
    // The comma after a removed first member goes with it.
    size_t e = first.end;
    while (e < record.size() && (record[e] == ' ' || record[e] == '\t' || record[e] == '\n' || record[e] == '\r')) ++e;
    if (e < record.size() && record[e] == ',') ++e;
    first.end = e;
  }
  strippedRecord out;
  out.removed = true;
  // Stripping can't lengthen the record, so this one reservation suffices.
  out.record.reserve(record.size());
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    const span& sp = at(i);
    if (sp.begin < from) continue;  // swallowed by the first span's comma
    out.record.append(record.substr(from, sp.begin - from));
    from = sp.end;
  }
  out.record.append(record.substr(from));
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::hec
