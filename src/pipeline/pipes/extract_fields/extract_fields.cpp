/*
 * Builds a processor that resolves the expression's group names to numbers once, then applies the
 * expression to each message. Process first makes sure there is exactly one match, then writes the
 * fields, the writer key and last the message. That order matters: the captures are views into the
 * message text, so they must all be read before it is overwritten.
 */
#include "pipeline/pipes/extract_fields/extract_fields.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "core/regexpx/search.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/pipes/replace/matches.h"

namespace quorvand::pipeline::pipes::extract_fields {

namespace {

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without leading and trailing white space (ASCII blanks and
// Unicode White_Space).
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      ++b;
      continue;
    }
    auto d = core::text::DecodeRune(s.substr(b));
    if (!u_isUWhiteSpace(static_cast<UChar32>(d.rune))) break;
    b += d.width;
  }
  size_t e = s.size();
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      --e;
      continue;
    }
    // Back to the start of the last rune (at most four bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = core::text::DecodeRune(s.substr(start, e - start));
    // The rune must fill the bytes stepped over exactly; otherwise the tail is broken UTF-8 and
    // stays. U+3000 is three bytes, so `start` goes back to e - 3 and the width of 3 fits.
    if (d.width != e - start || !u_isUWhiteSpace(static_cast<UChar32>(d.rune))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Pairs are taken from the left and a single underscore stays: "a___b" gives "a._b".
std::string dotted(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

class pipe final : public PipeProcessor, public Closer {
 public:
  pipe(core::regexpx::Regexp r, std::string messageField, const std::vector<std::string>& writerNames)
      : gauge_("extract"), r_(std::move(r)), messageField_(std::move(messageField)) {
    // A null expression leaves the group lists empty and Process does nothing, but the gauge unit
    // is taken all the same.
    if (r_.IsNull()) return;
    prefix_ = core::regexpx::RequiredPrefix(r_.RE2());
    const int groups = r_.RE2().NumberOfCapturingGroups();
    // Indexed by group number, with slot 0 for the whole match, so its size is also the number of
    // captures Process asks for.
    names_.assign(static_cast<size_t>(groups) + 1, std::string());
    for (const auto& [index, name] : r_.RE2().CapturingGroupNames()) names_[static_cast<size_t>(index)] = name;
    for (int i = 1; i <= groups; ++i) {
      const std::string& name = names_[static_cast<size_t>(i)];
      if (!messageField_.empty() && name == messageField_) messageGroups_.push_back(i);
      if (!name.empty() && name != messageField_) fields_.push_back({i, name, dotted(name)});
    }
    if (messageField_.empty()) {
      // Just one unnamed group is kept, the last. If it takes no part in a match the message
      // stays; no earlier unnamed group is tried.
      for (int i = groups; i >= 1; --i) {
        if (names_[static_cast<size_t>(i)].empty()) {
          messageGroups_.push_back(i);
          break;
        }
      }
    }
    for (const std::string& w : writerNames) {
      // Where several groups share a name, the highest number is used. Writer groups remain event
      // fields as well.
      for (int i = groups; i >= 1; --i) {
        if (names_[static_cast<size_t>(i)] == w) {
          writerGroups_.push_back(i);
          break;
        }
      }
    }
  }

  std::string Name() const override { return "extract"; }
  core::Result<void> Close() override { return gauge_.Close(); }

  void Process(const Context& ctx, Event& ev) override {
    if (r_.IsNull()) return;
    const re2::RE2& re = r_.RE2();
    const int n = static_cast<int>(names_.size());
    re2::StringPiece stackSubs[16];
    std::vector<re2::StringPiece> heapSubs;
    re2::StringPiece* subs = stackSubs;
    if (n > 16) {
      heapSubs.resize(static_cast<size_t>(n));
      subs = heapSubs.data();
    }
    std::string_view text = ev.Message;
    replace::MatchWalker w(re, text, prefix_);
    re2::StringPiece second;
    // The second search asks for one capture in a separate variable, so the first match's captures
    // in `subs` survive it.
    if (!w.Next(subs, n) || w.Next(&second, 1)) {
      ev.ErrorTag("extract");
      return;
    }

    // Decided per event, since one processor can serve outputs that need different names.
    const bool dot = FieldsSeparator() == "." || std::string_view(ctx.OutputName).starts_with("elasticsearch");
    if (!fields_.empty()) {
      if (!ev.EventFields) {
        ev.EventFields = std::make_shared<EventFields>();
      } else if (ev.EventFields.use_count() > 1) {
        // A set shared with other events is never changed in place.
        ev.EventFields = ev.EventFields->Clone();
      }
      FieldMap& v = ev.EventFields->V;
      v.reserve(v.size() + fields_.size());
      for (const Field& f : fields_) {
        const re2::StringPiece& g = subs[f.group];
        // A group that took no part yields an empty string, which also replaces an earlier value
        // of that field.
        v.insert_or_assign(dot ? f.dotted : f.name, std::string(trimSpace(std::string_view(g))));
      }
    }

    if (!writerGroups_.empty()) {
      std::string writer;
      bool any = false;
      for (int g : writerGroups_) {
        std::string_view t = trimSpace(std::string_view(subs[g]));
        any = any || !t.empty();
        // The length, in bytes after trimming, keeps keys apart: "ab","c" gives "2:ab1:c" but
        // "a","bc" gives "1:a2:bc".
        writer += std::to_string(t.size());
        writer += ':';
        writer.append(t);
      }
      ev.Writer = any ? std::move(writer) : std::string();
    }

    for (auto it = messageGroups_.rbegin(); it != messageGroups_.rend(); ++it) {
      const re2::StringPiece& g = subs[*it];
      // A null pointer marks a group that took no part. One that matched empty text has a pointer
      // and empties the message.
      if (g.data() == nullptr) continue;
      // The group lies inside the message: assign moves it within.
      ev.Message.assign(std::string_view(g));
      break;
    }
  }

 private:
  struct Field {
    int group;
    std::string name;
    std::string dotted;
  };

  PipeGauge gauge_;
  core::regexpx::Regexp r_;
  std::string prefix_;
  std::vector<std::string> names_;
  std::string messageField_;
  // In ascending order; Process walks it backwards so that the last group wins.
  std::vector<int> messageGroups_;
  std::vector<int> writerGroups_;
  std::vector<Field> fields_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp r, std::string messageField,
                                            std::vector<std::string> writerNames) {
  return std::make_shared<pipe>(std::move(r), std::move(messageField), writerNames);
}

}  // namespace quorvand::pipeline::pipes::extract_fields
