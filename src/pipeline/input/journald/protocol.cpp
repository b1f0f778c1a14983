/*
 * Turns the journal child protocol's requests and results into JSON lines and back. Requests are
 * bound from a parsed document. Results have two ways in: canonicalResult scans the exact text
 * EncodeResult writes straight into the record, and DecodeResultValue hands what it gives up on to
 * the JSON parser and bindResult. The scanner's literals and member order mirror EncodeResult, so
 * the two must change together, or replies drop to the slower way. The decoders hand failures back
 * as core::Error.
 */
#include "pipeline/input/journald/protocol.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "core/jsonx/lookup.h"
#include "core/jsonx/parse.h"
#include "core/jsonx/string.h"
#include "core/jsonx/writer.h"

namespace quorvand::pipeline::input::journald {
namespace {

using Json = nlohmann::json;
// Shared by both encoders, so strings in requests and results are escaped alike.
constexpr auto kEsc = core::jsonx::Escaping::kHTMLSafe;

// Names the JSON kind found and the place it was meant for: a string given as a UInt64 yields
// "json: cannot unmarshal string into ExternalCommandArg.Args.UInt64 of type uint64".
core::Error typeError(const std::string& what, const Json& v) {
  return core::Error::Sentinel("json: cannot unmarshal " + std::string(v.type_name()) + " into " + what);
}

// Reads one JSON value, or nullopt when only white space is left.
core::Result<std::optional<Json>> readValue(std::istream& in) {
  in >> std::ws;
  // Looking ahead after the white space tells a finished input from a value cut short: the line
  // feed after the last object leads here, not to a parse error.
  if (in.peek() == std::char_traits<char>::eof()) return std::optional<Json>();
  Json j;
  if (auto r = core::jsonx::ReadValue(in, j); !r) return core::Fail(r.error());
  return std::optional<Json>(std::move(j));
}

// An absent member (null pointer) and a JSON null both give nullopt. A negative number or one held
// as a float is an error.
core::Result<std::optional<uint64_t>> u64(const Json* v, const std::string& what) {
  if (!v || v->is_null()) return std::optional<uint64_t>();
  if (!v->is_number_unsigned()) {
    // A number may be held as signed although it isn't negative; it fits the unsigned type and is
    // accepted.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(v->get<uint64_t>());
    return core::Fail(typeError(what + " of type uint64", *v));
  }
  return std::optional<uint64_t>(v->get<uint64_t>());
}

core::Result<std::optional<std::string>> str(const Json* v, const std::string& what) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return core::Fail(typeError(what + " of type string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

void appendU64(std::string& out, const std::optional<uint64_t>& v) {
  if (v) core::jsonx::AppendUint(out, *v);
  else out += "null";
}

}  // namespace

// Takes one value off the stream, so repeated calls walk through consecutive requests. Members
// other than Command and Args are passed over, and a missing one leaves its default.
core::Result<std::optional<ExternalCommand>> DecodeCommand(std::istream& in) {
  auto v = readValue(in);
  if (!v) return core::Fail(v.error());
  if (!*v) return std::optional<ExternalCommand>();
  const Json& j = **v;
  // A null value is a request with nothing set, which callers can tell from the nullopt that marks
  // the end of the input.
  if (j.is_null()) return std::optional<ExternalCommand>(ExternalCommand{});
  if (!j.is_object()) return core::Fail(typeError("journald.ExternalCommand", j));
  ExternalCommand c;
  if (auto* m = core::jsonx::FindMember(j, "Command")) {
    auto s = str(m, "ExternalCommand.Command");
    if (!s) return core::Fail(s.error());
    c.Command = s->value_or("");
  }
  if (auto* m = core::jsonx::FindMember(j, "Args"); m && !(*m).is_null()) {
    const Json& args = (*m);
    if (!args.is_object()) return core::Fail(typeError("ExternalCommand.Args", args));
    for (auto it = args.begin(); it != args.end(); ++it) {
      ExternalCommandArg a;
      const Json& av = it.value();
      // A null argument keeps its name in Args with neither value set; it isn't dropped.
      if (!av.is_null()) {
        if (!av.is_object()) return core::Fail(typeError("ExternalCommand.Args", av));
        auto* u = core::jsonx::FindMember(av, "UInt64");
        auto n = u64(u, "ExternalCommandArg.Args.UInt64");
        if (!n) return core::Fail(n.error());
        a.UInt64 = *n;
        auto* s = core::jsonx::FindMember(av, "String");
        auto t = str(s, "ExternalCommandArg.Args.String");
        if (!t) return core::Fail(t.error());
        a.String = *t;
      }
      c.Args[it.key()] = std::move(a);
    }
  }
  return std::optional<ExternalCommand>(std::move(c));
}

// Appends to out without clearing it. The arguments come out in the map's name order, so equal
// requests give equal lines; a command "X" without arguments becomes {"Command":"X","Args":null}.
void EncodeCommand(const ExternalCommand& c, std::string& out) {
  out += "{\"Command\":";
  core::jsonx::AppendQuoted(out, c.Command, kEsc);
  out += ",\"Args\":";
  if (c.Args.empty()) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (auto& [k, a] : c.Args) {
      if (!first) out += ',';
      first = false;
      core::jsonx::AppendQuoted(out, k, kEsc);
      out += ":{\"UInt64\":";
      appendU64(out, a.UInt64);
      // Unlike UInt64, an absent String is not written: an argument holding just the number 5
      // becomes {"UInt64":5}.
      if (a.String) {
        out += ",\"String\":";
        core::jsonx::AppendQuoted(out, *a.String, kEsc);
      }
      out += '}';
    }
    out += '}';
  }
  out += "}\n";
}

void EncodeResult(const ExternalCommandResult& r, std::string& out) {
  out += "{\"Pos\":";
  appendU64(out, r.Pos);
  out += ",\"Entry\":";
  if (r.Entry) {
    const Entry& e = *r.Entry;
    out += "{\"RealtimeUsec\":";
    core::jsonx::AppendUint(out, e.RealtimeUsec);
    out += ",\"MonotonicUsec\":";
    core::jsonx::AppendUint(out, e.MonotonicUsec);
    out += ",\"BootID\":";
    core::jsonx::AppendQuoted(out, e.BootID, kEsc);
    out += ",\"Cursor\":";
    core::jsonx::AppendQuoted(out, e.Cursor, kEsc);
    out += ",\"Fields\":{";
    bool first = true;
    for (auto& [k, v] : e.Fields) {
      if (!first) out += ',';
      first = false;
      core::jsonx::AppendQuoted(out, k, kEsc);
      out += ':';
      core::jsonx::AppendQuoted(out, v, kEsc);
    }
    out += '}';
    // Left out when zero; the decoders then leave the member as a fresh Entry has it.
    if (e.Skipped != 0) {
      out += ",\"Skipped\":";
      core::jsonx::AppendUint(out, e.Skipped);
    }
    // The two lists share one form, and Cut comes first because entryEnd looks for them in this
    // order. An empty list is left out altogether, as entryEnd expects at least one name after the
    // bracket.
    for (const auto& [member, names] : {std::pair{",\"Cut\":[", &e.Cut}, std::pair{",\"CutToBudget\":[", &e.CutToBudget}}) {
      if (names->empty()) continue;
      out += member;
      for (size_t i = 0; i < names->size(); ++i) {
        if (i > 0) out += ',';
        core::jsonx::AppendQuoted(out, (*names)[i], kEsc);
      }
      out += ']';
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"Err\":";
  if (r.Err) core::jsonx::AppendQuoted(out, *r.Err, kEsc);
  else out += "null";
  out += "}\n";
}

namespace {

// Binds a parsed reply. Member names of the reply are matched as the
// general decoder matches them (exact first, then by letter case); the
// entry's members exactly.
core::Result<ExternalCommandResult> bindResult(const Json& j) {
  if (!j.is_object()) return core::Fail(typeError("journald.ExternalCommandResult", j));
  ExternalCommandResult r;
  // A missing member makes at() throw and a wrong type makes get() throw; the one handler below
  // turns both into an error, and the partly filled result is dropped.
  try {
    // get converts between kinds of numbers, so 1e2 binds as 100 here, whereas u64 above refuses a
    // float.
    if (auto* m = core::jsonx::FindMember(j, "Pos"); m && !(*m).is_null()) r.Pos = (*m).get<uint64_t>();
    if (auto* m = core::jsonx::FindMember(j, "Err"); m && !(*m).is_null()) r.Err = (*m).get<std::string>();
    if (auto* m = core::jsonx::FindMember(j, "Entry"); m && !(*m).is_null()) {
      const Json& e = (*m);
      Entry en;
      // These members and Fields are required. The ones looked up with find further down may be
      // absent or null, as the encoder leaves them out when they have nothing to say.
      en.RealtimeUsec = e.at("RealtimeUsec").get<uint64_t>();
      en.MonotonicUsec = e.at("MonotonicUsec").get<uint64_t>();
      en.BootID = e.at("BootID").get<std::string>();
      en.Cursor = e.at("Cursor").get<std::string>();
      for (auto it = e.at("Fields").begin(); it != e.at("Fields").end(); ++it)
        en.Fields[it.key()] = it.value().get<std::string>();
      if (auto it = e.find("Skipped"); it != e.end() && !it->is_null()) en.Skipped = it->get<uint64_t>();
      if (auto it = e.find("Cut"); it != e.end() && !it->is_null()) en.Cut = it->get<std::vector<std::string>>();
      if (auto it = e.find("CutToBudget"); it != e.end() && !it->is_null()) {
        en.CutToBudget = it->get<std::vector<std::string>>();
      }
      r.Entry = std::move(en);
    }
  } catch (const Json::exception& e) {
    return core::Fail(core::Error::Sentinel(e.what()));
  }
  return r;
}

// Reads a reply in exactly the form EncodeResult writes it (members in its
// order, no white space, numbers as plain decimals within 64 bits, strings
// of well-formed UTF-8), straight into the record: no document is built.
// Whatever else the value holds makes it give up (false), and the general
// decoder takes the value, so both accept and decode the same replies.
class canonicalResult {
 public:
  // Keeps pointers into the text and no copy, so the text must outlive the object. An object reads
  // once, since the position isn't rewound.
  explicit canonicalResult(std::string_view v) : p_(v.data()), e_(v.data() + v.size()) {}

  // On false, r may hold whatever was read before the mismatch, so a caller must discard or reset
  // it. It must also come in empty, since null members are left untouched.
  bool Read(ExternalCommandResult& r) {
    if (!lit("{\"Pos\":") || !optU64(r.Pos) || !lit(",\"Entry\":")) return false;
    if (!lit("null")) {
      r.Entry.emplace();
      if (!entry(*r.Entry)) return false;
    }
    if (!lit(",\"Err\":")) return false;
    if (!lit("null")) {
      r.Err.emplace();
      if (!str(*r.Err)) return false;
    }
    // Text after the closing brace is refused, even the encoder's own line feed, so callers strip
    // that first.
    return lit("}") && p_ == e_;
  }

 private:
  // Moves forward just on a full match. That lets callers probe for an optional piece, such as
  // null, and read on from the same place when it isn't there.
  bool lit(std::string_view s) {
    if (static_cast<size_t>(e_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  bool u64(uint64_t& v) {
    if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {  // a zero stands alone; "01" is not JSON
      ++p_;
      v = 0;
      return p_ == e_ || *p_ < '0' || *p_ > '9' ? notNumberTail() : false;
    }
    uint64_t n = 0;
    for (; p_ != e_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      auto d = static_cast<uint64_t>(*p_ - '0');
      // Tests before multiplying, so n can't wrap. For n = 1844674407370955161 the digit 5 passes
      // and gives the largest value, 18446744073709551615, while for 6 the bound drops to
      // 1844674407370955160 and the number is refused.
      if (n > (UINT64_MAX - d) / 10) return false;  // beyond 64 bits: a float to the general decoder
      n = n * 10 + d;
    }
    v = n;
    return notNumberTail();
  }
  // A fraction or exponent makes it a float: the general decoder's case.
  bool notNumberTail() const { return p_ == e_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'); }

  bool optU64(std::optional<uint64_t>& v) {
    if (lit("null")) return true;
    v.emplace();
    return u64(*v);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& u) {
    if (e_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      u = u << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Writes a code point as UTF-8. U+00E9 takes the two-byte branch: 0xC0 | 3 is 0xC3 and 0x80 |
  // 0x29 is 0xA9. str has joined or refused surrogates before this is called.
  static void appendRune(std::string& out, uint32_t u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at p_ (first byte >= 0x80), or 0.
  size_t utf8Len() const {
    auto b = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    ptrdiff_t left = e_ - p_;
    unsigned char c = b(0);
    // Checks the bounds as well as the byte's range, so a sequence cut off by the end of the text
    // counts as malformed.
    auto cont = [&](ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && b(i) >= lo && b(i) <= hi;
    };
    // The narrower second-byte ranges keep out what the lead byte alone can't: after E0 and F0 the
    // overlong forms, after ED the surrogates (ED A0 80 would be U+D800), after F4 anything beyond
    // U+10FFFF. C0, C1 and F5 upwards match no case.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Appends the decoded string to out, so out must come in empty; on false it may hold the part
  // before the bad byte.
  bool str(std::string& out) {
    if (!lit("\"")) return false;
    for (;;) {
      const char* run = p_;
      // Eight bytes at a time while none is a quote, a backslash, a control
      // byte or outside ASCII (a hit may be false; the bytes are then looked
      // at one by one).
      while (e_ - p_ >= 8) {
        uint64_t x;
        // Copied because p_ may lie at any alignment. Byte order doesn't matter, as the test asks
        // whether any of the eight bytes stops the run, not which.
        std::memcpy(&x, p_, 8);
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        uint64_t q = x ^ (ones * '"'), bs = x ^ (ones * '\\');
        // XOR turns a sought byte into zero, and subtracting one from zero sets its high bit: a
        // quote gives 0x22 ^ 0x22 = 0, then 0xFF. The last term does the same for bytes below 0x20
        // by borrowing; a letter such as 0x61 leaves 0x41, with no high bit. Bytes outside ASCII
        // are caught by x itself in the next line.
        uint64_t hit = ((q - ones) & ~q) | ((bs - ones) & ~bs) | (x - ones * 0x20);
        if (((hit | x) & highs) != 0) break;
        p_ += 8;
      }
      while (p_ != e_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      // Plain text is copied a run at a time; what stopped the run is handled below, and the loop
      // then starts a new run.
      out.append(run, p_);
      if (p_ == e_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8Len();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // The end check must come before the escape letter is read, or a text ending in a backslash
      // would be read past its end.
      if (++p_ == e_) return false;  // the backslash
      char esc = *p_++;
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a lone low surrogate
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t lo;
            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendRune(out, u);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool entry(Entry& en) {
    if (!lit("{\"RealtimeUsec\":") || !u64(en.RealtimeUsec) || !lit(",\"MonotonicUsec\":") ||
        !u64(en.MonotonicUsec) || !lit(",\"BootID\":") || !str(en.BootID) || !lit(",\"Cursor\":") ||
        !str(en.Cursor) || !lit(",\"Fields\":{"))
      return false;
    if (lit("}")) return entryEnd(en);
    std::string k, v;
    for (;;) {
      // str appends, and the strings may have been moved from in the last round, so both are
      // emptied before each field.
      k.clear();
      v.clear();
      if (!str(k) || !lit(":") || !str(v)) return false;
      // The encoder writes names in order, so each lands at the end; a
      // repeated name keeps its last value, as in the general decoder.
      if (en.Fields.empty() || en.Fields.rbegin()->first < k) en.Fields.emplace_hint(en.Fields.end(), std::move(k), std::move(v));
      else en.Fields[k] = std::move(v);
      if (lit("}")) return entryEnd(en);
      if (!lit(",")) return false;
    }
  }

  // What follows the fields: the count of fields left out and the names of
  // the fields cut at the maximum and to the entry's budget, when there
  // were.
  bool entryEnd(Entry& en) {
    // No Skipped member is fine, but once its name has matched, the number must follow.
    if (lit(",\"Skipped\":") && !u64(en.Skipped)) return false;
    for (const auto& [member, names] : {std::pair{",\"Cut\":[", &en.Cut}, std::pair{",\"CutToBudget\":[", &en.CutToBudget}}) {
      if (!lit(member)) continue;
      // Needs at least one name, so an empty list makes the scanner give up and goes to the
      // general decoder, which accepts it.
      do {
        if (!str(names->emplace_back())) return false;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    return lit("}");
  }

  // The next unread byte; e_ is one past the last, and p_ never passes it.
  const char* p_;
  const char* e_;
};

}  // namespace

// Goes through the document parser each time, even for the encoder's own form, which makes it the
// yardstick for the direct scan.
core::Result<std::optional<ExternalCommandResult>> DecodeResult(std::istream& in) {
  auto v = readValue(in);
  if (!v) return core::Fail(v.error());
  if (!*v) return std::optional<ExternalCommandResult>();
  auto r = bindResult(**v);
  if (!r) return core::Fail(r.error());
  return std::optional<ExternalCommandResult>(std::move(*r));
}

bool DecodeEncodedResult(std::string_view value, ExternalCommandResult& r) {
  // Cleared before the scan because strings are appended and nulls skipped, so a reused record
  // would keep old values; cleared again after a failure because the scan may have filled part of
  // it.
  r = ExternalCommandResult{};
  if (canonicalResult(value).Read(r)) return true;
  r = ExternalCommandResult{};
  return false;
}

core::Result<ExternalCommandResult> DecodeResultValue(std::string_view value) {
  {
    // Scoped to the attempt, so a half-filled record can't leak into the general decoding below.
    ExternalCommandResult r;
    if (canonicalResult(value).Read(r)) return r;
  }
  Json j;
  try {
    // Parses the whole range: a second value after the first is an error here, while DecodeResult
    // would leave it in the stream for the next call.
    j = Json::parse(value.begin(), value.end());
  } catch (const Json::exception& e) {
    return core::Fail(core::Error::Sentinel(e.what()));
  }
  return bindResult(j);
}

}  // namespace quorvand::pipeline::input::journald
