/*
 * Copies members of a parsed JSON object into typed outputs. The readers reach their member
 * through present, which merges absent and null into one null pointer; they then return success
 * without touching the output, or check the kind before converting. Mismatch builds the error for
 * a wrong kind or range, with KindOf naming the value found.
 */
#include "core/jsonx/member.h"

#include "core/jsonx/lookup.h"

namespace quorvand::core::jsonx {

namespace {

using nlohmann::json;

const json* present(const json& obj, std::string_view name) {
  // An exact name wins even when its value is null: with {"ID":null,"id":"x"}, asking for ID
  // counts as absent.
  const auto* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

template <typename Int>
Result<void> readInt(const json& obj, std::string_view name, std::string_view type, Int& out) {
  const json* m = present(obj, name);
  if (m == nullptr) return Ok();
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 9223372036854775808 read as int64_t would turn negative and pass the int64 range check.
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    // For int32, 4294967296 is above 2147483647 and fails here, before the cast could cut it to 0.
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Fail(Mismatch(*m, name, type));
    out = static_cast<Int>(v);
    return Ok();
  }
  if (m->is_number_integer()) {
    auto v = m->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<Int>::max()))
      return Fail(Mismatch(*m, name, type));
    out = static_cast<Int>(v);
    return Ok();
  }
  return Fail(Mismatch(*m, name, type));
}

}  // namespace

const char* KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

Error Mismatch(const json& v, std::string_view member, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += KindOf(v);
  msg += " into the member ";
  msg += member;
  msg += " of type ";
  msg += type;
  return Error(std::move(msg));
}

Result<void> ReadString(const json& obj, std::string_view name, std::string& out) {
  const json* m = present(obj, name);
  if (m == nullptr) return Ok();
  if (!m->is_string()) return Fail(Mismatch(*m, name, "string"));
  out = m->get_ref<const std::string&>();
  return Ok();
}

Result<void> ReadBool(const json& obj, std::string_view name, bool& out) {
  const json* m = present(obj, name);
  if (m == nullptr) return Ok();
  if (!m->is_boolean()) return Fail(Mismatch(*m, name, "bool"));
  out = m->get<bool>();
  return Ok();
}

Result<void> ReadInt32(const json& obj, std::string_view name, int32_t& out) {
  return readInt<int32_t>(obj, name, "int32", out);
}

Result<void> ReadInt64(const json& obj, std::string_view name, int64_t& out) {
  return readInt<int64_t>(obj, name, "int64", out);
}

Result<const json*> ReadObject(const json& obj, std::string_view name) {
  const json* m = present(obj, name);
  // A success that holds null, so callers test the Result first and the pointer second.
  if (m == nullptr) return static_cast<const json*>(nullptr);
  if (!m->is_object()) return Fail(Mismatch(*m, name, "object"));
  return m;
}

Result<void> ReadStringMap(const json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  auto o = ReadObject(obj, name);
  if (!o) return Fail(o.error());
  if (*o == nullptr) return Ok();
  // Entries are merged into out as they are read: keys already there and not named here stay, as
  // do those stored before a failing value.
  for (auto it = (*o)->begin(); it != (*o)->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return Fail(Mismatch(*it, name, "map of strings"));
    out[it.key()] = it->get<std::string>();
  }
  return Ok();
}

}  // namespace quorvand::core::jsonx
