/*
 * Reads the engine's event stream and turns it into pipeline events, remembering how far the
 * output has acknowledged them. Initialize loads the saved position, so it has to run before Next.
 * Next opens a time window that starts at the last position, reads it line by line, has
 * parseDockerEvent check and rewrite a line, and skips events it has already passed on. The
 * acknowledgement closure of an event saves its timestamp and hash, where the next start picks
 * them up. Close may run beside Next; the lock l_ guards the closed flag and the open window,
 * while the read position belongs to the reading task.
 */
#include "pipeline/input/docker/events.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/database/errors.h"
#include "core/jsonx/string.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/watcher/source.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Nesting deeper than this is refused rather than recursed into: the
// engine's events are a few levels deep, and the feed is outside input.
constexpr int kMaxDepth = 512;

// Rewrites JSON text compactly: white space outside strings goes, strings
// are copied as received except that <, >, & and U+2028, U+2029 become \u
// escapes. Checks the syntax as it goes.
class compacter {
 public:
  // Keeps a view, not a copy, so the text must outlive this object and any raw view that str()
  // hands out.
  explicit compacter(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // The end of input and a real NUL byte both give '\0', which is why callers pair this with
  // atEnd() where the difference matters.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || atEnd()) return false;
    ++i_;
    return true;
  }
  size_t pos() const { return i_; }
  const std::string& err() const { return err_; }

  // Keeps the first message and returns false, so callers can return its result directly. The
  // position must already be at the byte to blame, as the text quotes it and its offset. At the
  // end of input the given wording is replaced, which is why some callers pass an empty one.
  bool fail(std::string_view what) {
    if (err_.empty()) {
      if (atEnd()) {
        err_ = "unexpected end of JSON input";
      } else {
        err_ = fmt::format("invalid character {} {} (offset {})", quoteByte(s_[i_]), what, i_);
      }
    }
    return false;
  }

  // A string literal at the position, appended to out (compacted); its
  // raw text (quotes included) in raw.
  bool str(std::string& out, std::string_view* raw = nullptr) {
    const size_t start = i_;
    if (!take('"')) return fail("looking for beginning of string");
    out += '"';
    for (;;) {
      // Copy the run of plain bytes at once.
      size_t j = i_;
      while (j < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[j]);
        // 0xE2 is the first byte of U+2028 and U+2029 in UTF-8, so the run stops there for a
        // closer look.
        if (c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0xE2) break;
        ++j;
      }
      out.append(s_.substr(i_, j - i_));
      i_ = j;
      if (atEnd()) return fail("");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        out += '"';
        if (raw) *raw = s_.substr(start, i_ - start);
        return true;
      }
      // JSON does not allow raw control characters in strings; they must be written as escapes.
      if (c < 0x20) return fail("in string literal");
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        ++i_;
        continue;
      }
      if (c == 0xE2) {
        if (s_.substr(i_, 3) == "\xE2\x80\xA8") {
          out += "\\u2028";
          i_ += 3;
        } else if (s_.substr(i_, 3) == "\xE2\x80\xA9") {
          out += "\\u2029";
          i_ += 3;
        } else {
          // Another character that starts with the same byte, such as the euro sign (E2 82 AC).
          // Its first byte is copied here and the rest goes with the next plain run.
          out += static_cast<char>(c);
          ++i_;
        }
        continue;
      }
      // A backslash: the escape is kept as written once checked.
      if (i_ + 1 >= s_.size()) {
        // Moves to the end so that fail() reports the input as cut short and does not blame the
        // backslash.
        i_ = s_.size();
        return fail("");
      }
      const char e = s_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > s_.size()) {
          i_ = s_.size();
          return fail("");
        }
        for (size_t k = i_ + 2; k < i_ + 6; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) {
            // Points at the byte that is not a hex digit, so the message names it and not the
            // start of the escape.
            i_ = k;
            return fail("in \\u hexadecimal character escape");
          }
        }
        out.append(s_.substr(i_, 6));
        i_ += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        ++i_;
        return fail("in string escape code");
      }
      out.append(s_.substr(i_, 2));
      i_ += 2;
    }
  }

  // Copies the digits as written, so large numbers lose no precision.
  bool number(std::string& out) {
    const size_t start = i_;
    take('-');
    // A leading zero stands alone: for "01" this accepts "0" and leaves the "1" to the caller,
    // which refuses it because it expects a comma or a closing bracket.
    if (take('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (std::isdigit(static_cast<unsigned char>(peek())) && !atEnd()) ++i_;
    } else {
      return fail("in numeric literal");
    }
    if (take('.')) {
      if (!std::isdigit(static_cast<unsigned char>(peek())) || atEnd()) return fail("after decimal point in numeric literal");
      while (std::isdigit(static_cast<unsigned char>(peek())) && !atEnd()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!std::isdigit(static_cast<unsigned char>(peek())) || atEnd()) return fail("in exponent of numeric literal");
      while (std::isdigit(static_cast<unsigned char>(peek())) && !atEnd()) ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    return true;
  }

  bool literal(std::string& out, std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      // Point at the first byte that differs.
      size_t k = 0;
      while (k < word.size() && i_ + k < s_.size() && s_[i_ + k] == word[k]) ++k;
      // For "trux" the position moves three bytes on, so the error names 'x'.
      i_ += k;
      return fail("in literal");
    }
    out.append(word);
    i_ += word.size();
    return true;
  }

  // Appends one value of any kind and recurses for objects and arrays with depth + 1. Nested
  // objects keep their key order and repeated keys; sorting happens at the top level alone, in
  // parseDockerEvent.
  bool value(std::string& out, int depth) {
    ws();
    if (depth > kMaxDepth) {
      // Set directly because no byte is to blame. Nothing is overwritten: the first failure
      // returns false all the way up, so err_ is still empty here.
      err_ = "exceeded max depth";
      return false;
    }
    switch (peek()) {
      case '"':
        return str(out);
      case '{': {
        ++i_;
        out += '{';
        ws();
        if (take('}')) {
          out += '}';
          return true;
        }
        // After a comma a key is required, so {"a":1,} fails in str() at the closing brace.
        for (bool first = true;; first = false) {
          if (!first) out += ',';
          ws();
          if (!str(out)) return false;
          ws();
          if (!take(':')) return fail("after object key");
          out += ':';
          if (!value(out, depth + 1)) return false;
          ws();
          if (take('}')) {
            out += '}';
            return true;
          }
          if (!take(',')) return fail("after object key:value pair");
        }
      }
      case '[': {
        ++i_;
        out += '[';
        ws();
        if (take(']')) {
          out += ']';
          return true;
        }
        // A comma must be followed by another value, so [1,] fails in value() at the bracket.
        for (bool first = true;; first = false) {
          if (!first) out += ',';
          if (!value(out, depth + 1)) return false;
          ws();
          if (take(']')) {
            out += ']';
            return true;
          }
          if (!take(',')) return fail("after array element");
        }
      }
      case 't':
        return literal(out, "true");
      case 'f':
        return literal(out, "false");
      case 'n':
        return literal(out, "null");
      default:
        if (atEnd()) return fail("");
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("looking for beginning of value");
    }
  }

 private:
  // Bytes outside printable ASCII appear in hex, such as '\xe2', so a piece of a multi-byte
  // character does not end up in the message.
  static std::string quoteByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return c == '\'' ? "'\\''" : fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", u);
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// Needs at least four characters and does not check them; str() has already made sure they are hex
// digits.
uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + 4, v, 16);
  return v;
}

// The text of a checked string literal (quotes included) with its escapes
// decoded; a lone surrogate becomes U+FFFD.
std::string unquote(std::string_view lit) {
  // Relies on str() having accepted the literal: there are two quotes to strip, and a backslash is
  // followed by a complete escape, so s[i + 1] and the four digits need no bounds check.
  std::string_view s = lit.substr(1, lit.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // A quote, a backslash and a slash stand for themselves.
        default: out += e; break;
      }
      i += 2;
      continue;
    }
    uint32_t r = hex4(s.substr(i + 2, 4));
    i += 6;
    if (r >= 0xD800 && r < 0xDC00) {
      if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        const uint32_t lo = hex4(s.substr(i + 2, 4));
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          // The second escape is not consumed, so the next round decodes it on its own.
          r = 0xFFFD;
        }
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    core::text::AppendRune(out, static_cast<char32_t>(r));
  }
  return out;
}

// "timeNano" as a signed 64-bit integer: a plain integer literal only.
std::optional<int64_t> decodeInt64(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  int64_t v = 0;
  // The number must fill the whole text, so 1.5, 1e9, null and a quoted number are refused, as is
  // a value that overflows 64 bits.
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

struct member {
  std::string key;       // decoded
  std::string value;     // compacted
  size_t order = 0;      // place in the line, so that the last of repeated keys wins
};

int64_t nanosOf(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string formatTime(int64_t ns) { return core::text::FormatRFC3339Nano(core::text::Time(std::chrono::nanoseconds(ns))); }

// Forwards to the settings store and shares its ownership, so an acknowledgement that still holds
// this object keeps the store alive.
class settingsEventsStore final : public dockerEventsStore {
 public:
  explicit settingsEventsStore(std::shared_ptr<settings::Store> s) : s_(std::move(s)) {}
  core::Result<core::database::Bytes> GetBytes(const core::Context& ctx, std::string_view key) override {
    return s_->GetBytes(ctx, key);
  }
  core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key) override {
    return s_->GetInt64(ctx, key);
  }
  core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key,
                               const core::database::Bytes& value) override {
    return s_->SaveBytes(ctx, key, value);
  }
  core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, int64_t value) override {
    return s_->SaveInt64(ctx, key, value);
  }

 private:
  std::shared_ptr<settings::Store> s_;
};

core::metrics::Counter* eventsCount() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "docker_events_count",
      "Number of Docker daemon events successfully parsed and forwarded by the docker_events input.");
  return c;
}

// A null client, or one that does not implement EngineTraits, gives 0, which means no limit.
int64_t eventLimitOf(const client::Client* c) {
  const auto* traits = dynamic_cast<const client::EngineTraits*>(c);
  return traits != nullptr ? traits->EventLimit() : 0;
}

// Next and Close may run at the same time. Next reads without holding l_, so Close can get the
// lock and cancel a blocked read. Close leaves the window in place for Next to tear down, because
// freeing it would pull the reader away from under the read.
class dockerEventsInput final : public Input, public Closer {
 public:
  dockerEventsInput(const std::shared_ptr<EventFields>& fields, std::shared_ptr<client::Client> client,
                    core::Duration interval, std::shared_ptr<dockerEventsStore> store, EventAnnotations annotations,
                    const core::Clock* clock)
      : annotations_(std::move(annotations)),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        client_(std::move(client)),
        interval_(interval),
        store_(std::move(store)),
        clock_(clock),
        eventLimit_(eventLimitOf(client_.get())),
        metricsEventsCount_(eventsCount()) {
    if (annotations_.Type.empty()) annotations_.Type = "docker_events";
    if (annotations_.Source.empty()) annotations_.Source = "/docker";
  }

  ~dockerEventsInput() override {
    std::lock_guard lock(l_);
    closeWindow();
  }

  std::string Name() const override { return "docker_events"; }

  // A failed read of the position is logged but does not stop the input: it goes on with whatever
  // getPos had read by then. Without a store the position starts at its default.
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    if (store_) {
      auto [pos, err] = getPos(ctx.Cancellation(), *store_);
      if (!err) logger().Warn().Printf("failed to read last ack position. {}", err.error().Message());
      lastAck_ = pos;
    }
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = std::chrono::seconds(1);
    conf->MaxPolling = std::chrono::seconds(5);
    conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
    return conf;
  }

  // Stays in the loop over skipped events and ended windows, and returns when there is an event,
  // an error to report or the input is closed.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    for (;;) {
      // Taken under the lock but used outside it. The pointer stays valid because, while the input
      // exists, windows are closed only from this method.
      watcher::lineReader* reader = nullptr;
      {
        std::lock_guard lock(l_);
        if (closed_) return core::Fail(ErrExhausted);
        if (current_) reader = current_->reader.get();
      }
      if (reader == nullptr) {
        auto opened = open(ctx);
        if (!opened) return core::Fail(opened.error());
        reader = *opened;
      }

      auto line = reader->readLine(eventLimit_);
      if (!line && core::Is(line.error(), watcher::ErrEventTooLong)) {
        // Asking again from the saved time would bring the same event back
        // and stall the input on it: pass it and read on.
        logger().Warn().Printf("skipping an event of the engine: {}", line.error().Message());
        auto skipped = reader->skipLine();
        if (skipped) continue;
        // A failed skip is passed to the handling below as if the read itself had failed.
        line = core::Result<std::string>(std::unexpected(skipped.error()));
      }
      if (!line) {
        // The end of the stream is the normal end of a window, so the loop opens the next one from
        // the last position. For other errors ErrNoData gives control back to the caller, with no
        // immediate reconnect. A read that Close cancelled is not logged as a warning.
        const bool eof = core::Is(line.error(), watcher::ErrEndOfStream);
        logger().Debug().Printf("err while reading. {}", line.error().Message());
        std::lock_guard lock(l_);
        if (!eof && !closed_) logger().Warn().Printf("failed to read the event. {}", line.error().Message());
        closeWindow();
        if (closed_) return core::Fail(ErrExhausted);
        if (eof) continue;
        return core::Fail(ErrNoData);
      }

      // On a parse error the window stays open, so the next call goes on with the following line.
      auto parsed = parseDockerEvent(*line, clockOf(ctx).Now());
      if (!parsed) {
        logger().Warn().Printf("Failed to parse docker event. {}", parsed.error().Message());
        return core::Fail(parsed.error());
      }
      const dockerEventAckRecord& rec = parsed->record;
      // A new window starts at the last timestamp, so the last event can come again; its equal
      // time and hash give it away. A different event of the same nanosecond has another hash and
      // passes.
      if (rec.timestamp < lastAck_.timestamp || (rec.timestamp == lastAck_.timestamp && rec.sha == lastAck_.sha))
        continue;

      // Moves on as soon as the event is handed out, while the stored position waits for the
      // acknowledgement. After a restart, events that were not acknowledged are therefore asked
      // for again.
      lastAck_ = rec;
      metricsEventsCount_->Increment();
      auto ev = std::make_unique<Event>();
      ev->Time = core::text::Time(std::chrono::nanoseconds(rec.timestamp));
      ev->BaseFields = fields_;
      ev->Annotations = annotations_;
      ev->Message = parsed->message;
      ev->AckID = "docker_events";
      // Captures copies of the store pointer and the record, not this input, so it may run after
      // the input is gone.
      ev->SetAckClosure([store = store_, rec] { ackPos(store, rec); });
      return ev;
    }
  }

  core::Result<void> Close() override {
    logger().Debug().Printf("closing input");
    logger().Debug().Printf("waiting for lock");
    {
      std::lock_guard lock(l_);
      logger().Debug().Printf("lock acquired");
      // Set before the cancel and under the same lock, so when the cancelled read fails, Next sees
      // the flag and reports ErrExhausted.
      closed_ = true;
      if (current_) {
        logger().Debug().Printf("cancelling active connection");
        current_->cancel.Cancel();
      }
    }
    logger().Debug().Printf("closed");
    return core::Ok();
  }

  // The acknowledgement callback: the position is only ever saved from
  // here, once the output took the event.
  static void ackPos(const std::shared_ptr<dockerEventsStore>& store, const dockerEventAckRecord& rec) {
    // Without a store no position is kept. A failed save is only logged, as the event has already
    // been delivered.
    if (!store) return;
    if (auto r = savePos(*store, rec); !r)
      logger().Warn().Printf("Failed to save pos={} to ack database. {}", rec.timestamp, r.error().Message());
  }

 private:
  // The reader reads from the response's body, so it is declared after the response and is
  // destroyed before it.
  struct window {
    std::unique_ptr<core::httpx::ClientResponse> response;
    std::unique_ptr<watcher::lineReader> reader;
    core::Context cancel;
  };

  // A clock given to the constructor wins over the one in the context.
  core::Clock& clockOf(const Context& ctx) const {
    return clock_ ? const_cast<core::Clock&>(*clock_) : ctx.GetClock();
  }

  static void closeResponse(core::httpx::ClientResponse& r) {
    if (auto err = r.Close(); !err) logger().Warn().Printf("failed to close response. {}", err.error().Message());
  }

  // Under l_.
  void closeWindow() {
    // With no window this does nothing, so the destructor can call it whether or not Next has
    // already closed the last one.
    if (!current_) return;
    closeResponse(*current_->response);
    current_->cancel.Cancel();
    current_.reset();
  }

  core::Result<watcher::lineReader*> open(const Context& ctx) {
    const int64_t now = nanosOf(clockOf(ctx).Now());
    const int64_t windowNs = interval_.count();
    int64_t since = lastAck_.timestamp;
    int64_t until = now + windowNs;
    // Compared with the end of the window, not with now. With an interval of 10 s, a position 5 s
    // ahead still gives a valid range, while one 15 s ahead is reset to now.
    if (since > until) {
      // A clock that ran ahead when the position was saved and was set back
      // since: waiting for real time to pass the saved time would skip, and
      // lose, every event the engine reports until then. Go on from now.
      logger().Warn().Printf(
          "Possible a clock misconfiguration on docker. Current time ({}) is before last read event ({}). "
          "Reading on from the current time",
          formatTime(until), formatTime(since));
      // lastAck_ has to change along with since, or Next would go on dropping events older than
      // the old time. The hash is cleared because it belonged to the event of that time.
      lastAck_ = dockerEventAckRecord{{}, now};
      since = now;
    }
    logger().Debug().Printf("opening new streamer");
    // A child of the caller's context: either the caller or Close can end the stream.
    core::Context cancel = core::WithCancel(ctx.Cancellation());
    auto resp = client_->StreamEvents(cancel, core::text::Time(std::chrono::nanoseconds(since)),
                                      core::text::Time(std::chrono::nanoseconds(until)), client::Filters{});
    if (!resp) {
      cancel.Cancel();
      return core::Fail(resp.error());
    }
    logger().Debug().Printf("opening body reader");
    core::httpx::Reader* body = (*resp)->BodyReader();
    if (body == nullptr) {
      closeResponse(**resp);
      cancel.Cancel();
      return core::Fail("the events response has no body");
    }
    auto w = std::make_unique<window>();
    w->reader = std::make_unique<watcher::lineReader>(*body, 4096);
    // Moving the pointer leaves the response where it is, so the body that the reader refers to
    // stays valid.
    w->response = std::move(*resp);
    w->cancel = cancel;
    std::lock_guard lock(l_);
    // Close may have run while StreamEvents was connecting. It found no window to cancel then, so
    // the flag is checked again before this one is stored.
    if (closed_) {
      closeResponse(*w->response);
      cancel.Cancel();
      return core::Fail(ErrExhausted);
    }
    current_ = std::move(w);
    return current_->reader.get();
  }

  EventAnnotations annotations_;
  const std::shared_ptr<EventFields> fields_;
  const std::shared_ptr<client::Client> client_;
  const core::Duration interval_;
  const std::shared_ptr<dockerEventsStore> store_;
  // May be null; the context's clock is used then.
  const core::Clock* clock_;
  // The longest event line taken, as the client bounds it (0: none).
  const int64_t eventLimit_;
  core::metrics::Counter* metricsEventsCount_;
  // Read task only.
  dockerEventAckRecord lastAck_;
  std::mutex l_;
  bool closed_ = false;            // guarded by l_
  std::unique_ptr<window> current_;  // guarded by l_
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::shared_ptr<dockerEventsStore> SettingsEventsStore(std::shared_ptr<settings::Store> store) {
  // Null stays null, so the input's checks for a missing store work and no wrapper around nothing
  // is made.
  if (!store) return nullptr;
  return std::make_shared<settingsEventsStore>(std::move(store));
}

// Walks the top-level object itself, leaving the values to value(), because its members are
// sorted, freed of repeats and filtered before they are written out.
core::Result<parsedDockerEvent> parseDockerEvent(std::string_view line, core::WallTime now) {
  compacter c(line);
  c.ws();
  if (c.peek() != '{' || c.atEnd()) {
    if (c.atEnd()) return core::Fail("unexpected end of JSON input");
    // Text that starts like another kind of JSON value gets its own message, without the rest
    // being checked.
    if (c.peek() == '[' || c.peek() == '"' || c.peek() == 't' || c.peek() == 'f' || c.peek() == 'n' ||
        c.peek() == '-' || (c.peek() >= '0' && c.peek() <= '9'))
      return core::Fail("the event is not a JSON object");
    c.fail("looking for beginning of value");
    return core::Fail(c.err());
  }
  c.take('{');
  std::vector<member> members;
  c.ws();
  if (!c.take('}')) {
    for (;;) {
      c.ws();
      member m;
      m.order = members.size();
      std::string compactKey;
      std::string_view rawKey;
      if (!c.str(compactKey, &rawKey)) return core::Fail(c.err());
      m.key = unquote(rawKey);
      c.ws();
      if (!c.take(':')) {
        c.fail("after object key");
        return core::Fail(c.err());
      }
      if (!c.value(m.value, 1)) return core::Fail(c.err());
      members.push_back(std::move(m));
      c.ws();
      if (c.take('}')) break;
      if (!c.take(',')) {
        c.fail("after object key:value pair");
        return core::Fail(c.err());
      }
    }
  }
  c.ws();
  if (!c.atEnd()) {
    c.fail("after top-level value");
    return core::Fail(c.err());
  }

  // Sorted by key; of repeated keys the last one written stays.
  std::stable_sort(members.begin(), members.end(), [](const member& a, const member& b) { return a.key < b.key; });
  // Points into members, which must not grow or move from here on. The stable sort keeps repeats
  // in written order, so {"b":1,"a":2,"b":3} leaves a:2 and b:3.
  std::vector<member*> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && kept.back()->key == m.key) {
      kept.back() = &m;
    } else {
      kept.push_back(&m);
    }
  }

  parsedDockerEvent out;
  // Hashes the line as received, not the rewritten message, so an event is recognised when the
  // engine sends the same bytes again. SHA256 writes 32 bytes, which sha must have room for.
  SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), out.record.sha.data());

  // The binary search depends on kept being sorted by key and free of repeats.
  auto find = [&](std::string_view key) -> member* {
    auto it = std::lower_bound(kept.begin(), kept.end(), key, [](member* m, std::string_view k) { return m->key < k; });
    return it != kept.end() && (*it)->key == key ? *it : nullptr;
  };
  bool dropTimes = false;
  // A valid timeNano becomes the event's time and is removed from the message together with time.
  // If it is missing or not an integer, the current time is used and the fields stay as they came.
  if (member* tn = find("timeNano"); tn == nullptr) {
    logger().Warn().Printf("Response does not have timeNano field");
    out.timestamp = nanosOf(now);
  } else if (auto v = decodeInt64(tn->value)) {
    out.timestamp = *v;
    dropTimes = true;
  } else {
    logger().Warn().Printf("Could not unmarshal timestamp");
    out.timestamp = nanosOf(now);
  }
  out.record.timestamp = out.timestamp;

  // {"timeNano":5,"Type":"x","time":0,"Action":"y"} becomes {"Action":"y","Type":"x"}. Keys are in
  // byte order, so capitals come before lowercase.
  std::string& msg = out.message;
  msg.reserve(line.size());
  msg += '{';
  bool first = true;
  for (member* m : kept) {
    if (dropTimes && (m->key == "timeNano" || m->key == "time")) continue;
    if (!first) msg += ',';
    first = false;
    // The key was decoded for sorting and has to be escaped again; the value is already compact
    // and goes in as it is.
    core::jsonx::AppendQuoted(msg, m->key, core::jsonx::Escaping::kHTMLSafe);
    msg += ':';
    msg += m->value;
  }
  msg += '}';
  return out;
}

// EndOfData means nothing has been saved yet: that part keeps its default and the call succeeds.
// Other errors fail, but still return what was read, so a timestamp can come back without its
// hash.
std::pair<dockerEventAckRecord, core::Result<void>> getPos(const core::Context& ctx, dockerEventsStore& store) {
  dockerEventAckRecord r;
  auto readFailed = [&](std::string_view key, const core::Error& err) {
    logger().Debug().Printf("failed to read {}. {}", key, err.Message());
    return std::pair<dockerEventAckRecord, core::Result<void>>(
        r, core::Fail("AckDB corrupted. Could not read ack timestamp for Docker Events"));
  };
  auto ts = store.GetInt64(ctx, kAckTimestampKey);
  if (ts) {
    r.timestamp = *ts;
  } else if (!core::Is(ts.error(), core::database::EndOfData)) {
    return readFailed(kAckTimestampKey, ts.error());
  }
  auto sha = store.GetBytes(ctx, kAckShaKey);
  if (sha) {
    // A stored hash of another length is cut to fit or fills just the front of the array.
    std::copy_n(sha->begin(), std::min(sha->size(), r.sha.size()), r.sha.begin());
  } else if (!core::Is(sha.error(), core::database::EndOfData)) {
    return readFailed(kAckShaKey, sha.error());
  }
  return {r, core::Ok()};
}

core::Result<void> savePos(dockerEventsStore& store, const dockerEventAckRecord& r) {
  // A background context is never cancelled, so an acknowledgement that arrives during shutdown
  // can still be saved.
  const core::Context bg = core::Background();
  // If this write fails, the hash is left alone and stays with the old timestamp.
  if (auto e = store.SaveInt64(bg, kAckTimestampKey, r.timestamp); !e) return e;
  return store.SaveBytes(bg, kAckShaKey, core::database::Bytes(r.sha.begin(), r.sha.end()));
}

// The client must not be null, as reading calls it. Fields, store and clock may be: they fall back
// to empty fields, no saved position and the context's clock.
core::Result<std::shared_ptr<Input>> NewDockerEventsInput(const std::shared_ptr<EventFields>& fields,
                                                          std::shared_ptr<client::Client> client,
                                                          core::Duration interval,
                                                          std::shared_ptr<dockerEventsStore> store,
                                                          EventAnnotations annotations, const core::Clock* clock) {
  return std::shared_ptr<Input>(std::make_shared<dockerEventsInput>(fields, std::move(client), interval,
                                                                    std::move(store), std::move(annotations), clock));
}

}  // namespace quorvand::pipeline::input::docker
