// Decoding of the engine's answers. Members are matched without regard to
// letter case (an exact match first), unknown members are ignored, a null
// leaves its field as it was, and a value of another type than the field's
// fails the decode naming the member.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>

#include "core/jsonx/lookup.h"
#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"
#include "pipeline/input/docker/client/http/client.h"

namespace quorvand::pipeline::input::docker::client::http {

namespace {

using nlohmann::json;

using core::jsonx::Mismatch;
using core::jsonx::ReadBool;
using core::jsonx::ReadObject;
using core::jsonx::ReadString;
using core::jsonx::ReadStringMap;

// The member, or nullptr when absent or null.
const json* member(const json& obj, std::string_view name) {
  const auto* m = core::jsonx::FindMember(obj, name);
  // Absent and null become the same answer here, so callers need one check to leave a field at its
  // default.
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

// Writes `out` when the value fits Int and otherwise leaves it alone, so an absent or null member
// keeps the caller's default. Forms such as 1.0 or 1e3 are parsed as floats and fail as a
// mismatch, even though their value is whole.
template <typename Int>
core::Result<void> readInt(const json& obj, std::string_view name, Int& out) {
  const json* m = member(obj, name);
  if (m == nullptr) return core::Ok();
  // The unsigned test has to come first: is_number_integer() is true for unsigned values too, and
  // reading 9223372036854775808 as int64_t would turn it negative. Compared as uint64_t, it
  // exceeds the maximum of an int64_t field and fails.
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return core::Fail(Mismatch(*m, name, "integer"));
    out = static_cast<Int>(v);
    return core::Ok();
  }
  if (m->is_number_integer()) {
    auto v = m->get<int64_t>();
    // The v > 0 guard keeps a negative out of the cast: -1 as uint64_t is 18446744073709551615 and
    // would look too large. For an unsigned Int the minimum is 0, so -1 fails on the first test.
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
      return core::Fail(Mismatch(*m, name, "integer"));
    out = static_cast<Int>(v);
    return core::Ok();
  }
  return core::Fail(Mismatch(*m, name, "integer"));
}

core::Result<json> parse(std::string_view body) {
  auto v = core::jsonx::Parse(body);
  if (!v) return core::Fail(v.error());
  return std::move(*v);
}

// Null passes as well as an object, so callers must test is_null() next and return their empty
// result before looking up members. An answer of `[]` fails as a mismatch on "(answer)".
core::Result<void> wantObject(const json& v) {
  if (!v.is_object() && !v.is_null()) return core::Fail(Mismatch(v, "(answer)", "object"));
  return core::Ok();
}

// Evaluates the expression once and returns its error from the enclosing function. The do/while
// makes it a single statement, so it can be the body of an if without braces, as for LogConfig in
// decodeContainer.
#define QV_TRY(expr)                                   \
  do {                                                 \
    auto r_ = (expr);                                  \
    if (!r_) return core::Fail(std::move(r_.error())); \
  } while (0)

// The listing, streamed: only the four members of each row that are used
// are kept, and reading stops once the row limit is reached while another
// row follows.
class listingReader : public nlohmann::json_sax<json> {
 public:
  // A limit of zero or less means no limit, see newRow().
  explicit listingReader(int limit) : limit_(limit) {}

  // The scalar callbacks all end in scalar(). A string passes a pointer so that its text can be
  // moved out; the other kinds pass nullptr and the word used in error messages. Returning false
  // from a callback stops the parser.
  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool) override { return scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "number"); }
  bool string(string_t& val) override { return scalar(&val, "string"); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return notArray();
    if (depth_ == 1 && !newRow()) return false;
    if (depth_ == 2) {
      if (field_ == kId || field_ == kState || field_ == kStatus) return badMember("object");
      if (field_ == kNames) out_.Rows.back().FirstName.reset();
      field_ = kNone;
    }
    // An object in first place uses that place up: in [{}, "a"] the "a" is not taken as the first
    // name.
    if (depth_ == 3 && names_) namesFirst_ = false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1) return badRow("array");
    if (depth_ == 2) {
      if (field_ == kId || field_ == kState || field_ == kStatus) return badMember("array");
      if (field_ == kNames) {
        // From here depth 3 means the entries of Names. The reset makes a repeated Names member
        // replace the earlier one, even when the later array is empty.
        names_ = true;
        namesFirst_ = true;
        out_.Rows.back().FirstName.reset();
      }
      field_ = kNone;
    }
    if (depth_ == 3 && names_) namesFirst_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    // Back at depth 2, the array just closed was a direct member of the row. Closing a deeper one,
    // as in [["a"], "b"], leaves names_ set.
    if (depth_ == 2) names_ = false;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool key(string_t& val) override {
    // Keys of nested objects come at depth 3 or more and are skipped, so an Id inside another
    // member cannot overwrite the row's own. When a row has both "id" and "Id", the later string
    // wins.
    if (depth_ == 2) {
      if (core::jsonx::EqualFold(val, "Id")) {
        field_ = kId;
      } else if (core::jsonx::EqualFold(val, "State")) {
        field_ = kState;
      } else if (core::jsonx::EqualFold(val, "Status")) {
        field_ = kStatus;
      } else if (core::jsonx::EqualFold(val, "Names")) {
        field_ = kNames;
      } else {
        field_ = kNone;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    err_ = core::Error(ex.what());
    return false;
  }

  // Call it once, after the parse, as it moves the rows out. An error takes precedence over rows
  // already read. A listing stopped at the limit has not reached its closing bracket, so Cut is
  // accepted in place of done_.
  core::Result<Listing> result() {
    if (err_) return core::Fail(*err_);
    if (!done_ && !out_.Cut) return core::Fail("unexpected end of the listing");
    return std::move(out_);
  }

 private:
  enum Field { kNone, kId, kState, kStatus, kNames };
  static const char* memberName(Field f) { return f == kId ? "Id" : f == kState ? "State" : "Status"; }

  bool notArray() {
    err_ = core::Error("the listing is not an array");
    return false;
  }
  // With a limit of 2, the start of a third row sets Cut and stops the parse; exactly two rows
  // leave Cut false.
  bool newRow() {
    if (limit_ > 0 && static_cast<int>(out_.Rows.size()) >= limit_) {
      out_.Cut = true;
      return false;
    }
    out_.Rows.emplace_back();
    return true;
  }
  // Rows are numbered from 1. The offending row is not in the list yet, hence the + 1: after two
  // rows, a number in place of the third is reported as row 3. In badMember the row has already
  // been added.
  bool badRow(const char* kind) {
    err_ = core::Error(fmt::format("json: cannot unmarshal {} into listing row {}", kind, out_.Rows.size() + 1));
    return false;
  }
  bool badMember(const char* kind) {
    err_ = core::Error(fmt::format("json: cannot unmarshal {} into the member {} of listing row {} of type string",
                                   kind, memberName(field_), out_.Rows.size()));
    return false;
  }
  bool scalar(string_t* s, const char* kind) {
    if (depth_ == 0) return notArray();
    if (depth_ == 1) {
      // A null row decodes as an empty one.
      if (s == nullptr && std::string_view(kind) == "null") return newRow();
      return badRow(kind);
    }
    if (depth_ == 2) {
      Field f = field_;
      field_ = kNone;
      if (f == kNames) {
        // Names given as a null, a string or another scalar clears the first name and is not an
        // error.
        out_.Rows.back().FirstName.reset();
        return true;
      }
      if (f == kNone || std::string_view(kind) == "null") return true;
      if (s == nullptr) {
        // Put back because badMember() takes the member's name from field_, which was cleared
        // above.
        field_ = f;
        return badMember(kind);
      }
      auto& row = out_.Rows.back();
      (f == kId ? row.Id : f == kState ? row.State : row.Status) = std::move(*s);
      return true;
    }
    if (depth_ == 3 && names_ && namesFirst_) {
      // Cleared for a non-string too, so [null, "a"] leaves FirstName unset.
      namesFirst_ = false;
      if (s != nullptr) out_.Rows.back().FirstName = std::move(*s);
    }
    return true;
  }

  int limit_;
  // Arrays and objects open around the current token: 0 outside the listing, 1 between rows, 2
  // among a row's members, 3 or more inside a member's value. In [{"Names":["a"]}] the "a" is read
  // at 3.
  int depth_ = 0;
  // The row member whose value comes next, or kNone when that value is to be skipped.
  Field field_ = kNone;
  bool names_ = false, namesFirst_ = false;
  bool done_ = false;
  Listing out_;
  std::optional<core::Error> err_;
};

}  // namespace

core::Result<Listing> decodeListing(std::string_view body, int rowLimit) {
  listingReader reader(rowLimit);
  // The return value is false for a cut as well as for an error, so result() tells them apart
  // instead. The last argument lets text follow the closing bracket, and after a cut the rest of
  // the body is not read, so a malformed tail goes unreported.
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
  return reader.result();
}

core::Result<ContainerResponse> decodeContainer(std::string_view body) {
  auto v = parse(body);
  if (!v) return core::Fail(v.error());
  // j refers into v, so v has to outlive the reads below.
  const json& j = *v;
  QV_TRY(wantObject(j));
  ContainerResponse c;
  if (j.is_null()) return c;
  QV_TRY(ReadString(j, "Id", c.Id));
  QV_TRY(ReadString(j, "Created", c.Created));
  QV_TRY(ReadString(j, "Image", c.Image));
  QV_TRY(ReadString(j, "Name", c.Name));
  QV_TRY(ReadString(j, "LogPath", c.LogPath));
  auto config = ReadObject(j, "Config");
  // ReadObject can succeed with a null pointer, so failure and absence are checked separately
  // before the dereference.
  if (!config) return core::Fail(config.error());
  if (*config != nullptr) {
    QV_TRY(ReadString(**config, "Image", c.ConfigImage));
    QV_TRY(ReadStringMap(**config, "Labels", c.Labels));
  }
  auto state = ReadObject(j, "State");
  if (!state) return core::Fail(state.error());
  if (*state != nullptr) {
    QV_TRY(readInt(**state, "Pid", c.Pid));
    QV_TRY(ReadBool(**state, "Running", c.Running));
    QV_TRY(ReadString(**state, "StartedAt", c.StartedAt));
  }
  auto settings = ReadObject(j, "NetworkSettings");
  if (!settings) return core::Fail(settings.error());
  if (*settings != nullptr) {
    auto nets = ReadObject(**settings, "Networks");
    if (!nets) return core::Fail(nets.error());
    if (*nets != nullptr) {
      for (auto it = (*nets)->begin(); it != (*nets)->end(); ++it) {
        NetworkEndpoint ep;
        // A null endpoint still enters the map under its network's name, with empty addresses.
        if (!it->is_null()) {
          if (!it->is_object()) return core::Fail(Mismatch(*it, "Networks", "map of endpoints"));
          QV_TRY(ReadString(*it, "NetworkID", ep.NetworkID));
          QV_TRY(ReadString(*it, "IPAddress", ep.IPAddress));
          QV_TRY(ReadString(*it, "GlobalIPv6Address", ep.GlobalIPv6Address));
        }
        c.Networks[it.key()] = std::move(ep);
      }
    }
  }
  if (const json* mounts = member(j, "Mounts")) {
    if (!mounts->is_array()) return core::Fail(Mismatch(*mounts, "Mounts", "array"));
    for (const auto& m : *mounts) {
      ContainerResponse::Mount row;
      // A null mount is kept as an empty row, so the count matches the engine's array.
      if (!m.is_null()) {
        if (!m.is_object()) return core::Fail(Mismatch(m, "Mounts", "array of mounts"));
        QV_TRY(ReadString(m, "Name", row.Name));
        QV_TRY(ReadString(m, "Source", row.Source));
        QV_TRY(ReadString(m, "Destination", row.Destination));
        QV_TRY(ReadString(m, "Driver", row.Driver));
      }
      c.Mounts.push_back(std::move(row));
    }
  }
  auto host = ReadObject(j, "HostConfig");
  if (!host) return core::Fail(host.error());
  if (*host != nullptr) {
    const json& h = **host;
    QV_TRY(readInt(h, "NanoCpus", c.NanoCpus));
    QV_TRY(readInt(h, "CpuPercent", c.CpuPercent));
    QV_TRY(readInt(h, "CpuShares", c.CpuShares));
    QV_TRY(readInt(h, "CpuPeriod", c.CpuPeriod));
    QV_TRY(readInt(h, "CpuRealtimePeriod", c.CpuRealtimePeriod));
    QV_TRY(readInt(h, "CpuRealtimeRuntime", c.CpuRealtimeRuntime));
    QV_TRY(readInt(h, "CpuQuota", c.CpuQuota));
    QV_TRY(ReadString(h, "CpusetCpus", c.CpusetCpus));
    QV_TRY(ReadString(h, "CpusetMems", c.CpusetMems));
    QV_TRY(readInt(h, "MemoryReservation", c.MemoryReservation));
    QV_TRY(readInt(h, "Memory", c.Memory));
    auto log = ReadObject(h, "LogConfig");
    if (!log) return core::Fail(log.error());
    if (*log != nullptr) QV_TRY(ReadString(**log, "Type", c.LogType));
  }
  return c;
}

core::Result<DaemonInfo> decodeDaemonInfo(std::string_view body) {
  auto v = parse(body);
  if (!v) return core::Fail(v.error());
  const json& j = *v;
  QV_TRY(wantObject(j));
  DaemonInfo d;
  if (j.is_null()) return d;
  QV_TRY(readInt(j, "MemTotal", d.MemTotal));
  QV_TRY(ReadString(j, "Name", d.Name));
  QV_TRY(ReadString(j, "KernelVersion", d.KernelVersion));
  if (const json* labels = member(j, "Labels")) {
    if (!labels->is_array()) return core::Fail(Mismatch(*labels, "Labels", "array"));
    for (const auto& l : *labels) {
      // A null label becomes an empty string: ["a", null, "b"] gives three labels.
      if (l.is_null()) {
        d.Labels.emplace_back();
        continue;
      }
      if (!l.is_string()) return core::Fail(Mismatch(l, "Labels", "array of strings"));
      d.Labels.push_back(l.get<std::string>());
    }
  }
  QV_TRY(ReadString(j, "OperatingSystem", d.OperatingSystem));
  QV_TRY(ReadString(j, "ServerVersion", d.ServerVersion));
  QV_TRY(ReadString(j, "ID", d.ID));
  QV_TRY(ReadString(j, "DockerRootDir", d.DockerRootDir));
  QV_TRY(ReadString(j, "CgroupDriver", d.CgroupDriver));
  QV_TRY(ReadString(j, "CgroupVersion", d.CgroupVersion));
  QV_TRY(ReadString(j, "LoggingDriver", d.LoggingDriver));
  return d;
}

// An answer without these members, such as {}, succeeds with the defaults, so success does not
// prove that a version was reported.
core::Result<DaemonVersion> decodeDaemonVersion(std::string_view body) {
  auto v = parse(body);
  if (!v) return core::Fail(v.error());
  const json& j = *v;
  QV_TRY(wantObject(j));
  DaemonVersion d;
  if (j.is_null()) return d;
  QV_TRY(ReadString(j, "Version", d.Version));
  QV_TRY(ReadString(j, "ApiVersion", d.APIVersion));
  QV_TRY(ReadString(j, "MinAPIVersion", d.MinAPIVersion));
  QV_TRY(ReadString(j, "Os", d.Os));
  QV_TRY(ReadString(j, "Arch", d.Arch));
  return d;
}

// Has three outcomes: an error, a definite true or false, and an empty optional when the answer or
// its Ingress member is null or the member is absent. Callers must keep the empty one apart from
// false.
core::Result<std::optional<bool>> decodeNetworkIngress(std::string_view body) {
  auto v = parse(body);
  if (!v) return core::Fail(v.error());
  QV_TRY(wantObject(*v));
  if (v->is_null()) return std::optional<bool>();
  const json* m = member(*v, "Ingress");
  if (m == nullptr) return std::optional<bool>();
  if (!m->is_boolean()) return core::Fail(Mismatch(*m, "Ingress", "bool"));
  return std::optional<bool>(m->get<bool>());
}

}  // namespace quorvand::pipeline::input::docker::client::http
