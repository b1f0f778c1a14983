/*
 * Polls one path of the Engine API and turns the answer into events. Next hands out the events of
 * the current poll one by one and calls poll() when none is in hand; poll() asks the Swarm gate
 * whether to read, fetches and validates the body, and queues its events in events_. The body is
 * split by the configured list members, by array element, or not at all. For arrays, an optional
 * task filter drops elements and an optional inspect request replaces each one kept by its
 * detailed answer. The filter learns of delivery through the acknowledgement set on a poll's last
 * event.
 */
#include "pipeline/input/docker/api_objects.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <vector>

#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/input/docker/raw_json.h"

namespace quorvand::pipeline::input::docker {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

constexpr std::string_view kDefaultType = "docker_objects";

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The size test also keeps front() and back() from being called on an empty view.
bool enclosed(std::string_view s, char open, char close) {
  return s.size() >= 2 && s.front() == open && s.back() == close;
}

// Matches two opening braces, one or more word characters, dots or plus signs, and two closing
// braces, such as "{{.Id}}". A space inside the braces prevents the match.
const re2::RE2& placeholder() {
  static const re2::RE2 re(R"(\{\{[\.\w+]+\}\})");
  return re;
}

// The value percent-escaped so that it stands as one path segment: every
// byte but the unreserved ones and the sub-delimiters a segment may hold
// is escaped, "/" and "?" among them.
std::string segmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                       c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: "/" is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Carries the task filter to the acknowledgement of a poll's last event.
class filterAck final : public AckPayload {
 public:
  explicit filterAck(std::shared_ptr<swarmTaskFilter> f) : filter(std::move(f)) {}
  // Static, because SetAckFunc is given a plain function and its state travels in the AckValue:
  // Object holds the filter, and Number the value that tasks_->read returned for the poll.
  static void Run(const AckValue& v) {
    if (auto* self = v.Object.As<filterAck>()) self->filter->acked(static_cast<uint64_t>(v.Number));
  }
  std::shared_ptr<swarmTaskFilter> filter;
};

// The body of an answer; the response is closed either way.
core::Result<std::string> readBody(core::httpx::ClientResponse& resp, const std::string& request) {
  auto body = resp.BodyBytes();
  if (auto c = resp.Close(); !c)
    logger().Warn().Printf("failed to close the response for {}. {}", request, c.error().Message());
  return body;
}

}  // namespace

// Joins the non-empty parts with "/" and cleans the result by its text alone. "/docker" and
// "/containers/json" give "/docker/containers/json", the doubled slash being an empty segment that
// is skipped. A ".." removes the segment before it; with none left, it is dropped from a rooted
// path and kept in a relative one, so "/../b" becomes "/b" but "a/../../b" becomes "../b". No
// parts give "", while a relative path that cancels out, such as "a/..", gives ".".
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// Makes the message of one raw JSON value. Text enclosed in braces or brackets is returned as
// written, less the outer blanks, so member order and number spelling survive. Strings lose their
// quotes and escapes, numbers are formatted from a double, and null becomes "<nil>". Text that
// does not parse comes back unchanged, with a debug line, so the function has no failure to
// report.
std::string extractValue(std::string_view raw) {
  const std::string_view t = trimBlanks(raw);
  if (enclosed(t, '{', '}') || enclosed(t, '[', ']')) return std::string(t);
  auto v = core::jsonx::Parse(raw);
  if (v) {
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return core::text::FormatFloat(v->get<double>());
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_null()) return "<nil>";
  }
  const std::string err = v ? std::string("not a plain value") : v.error().Message();
  logger().Debug().Printf("failed to extract value {}. {}", raw, err);
  return std::string(raw);
}

std::shared_ptr<Input> NewDockerAPIObjectsInput(std::shared_ptr<EventFields> fields,
                                                std::shared_ptr<client::Client> client, EventAnnotations annotations,
                                                const std::string& name, core::Duration interval,
                                                std::string apiVersion, std::string path, std::string query,
                                                std::map<std::string, std::string> listPath, std::string inspectPath,
                                                SwarmRole swarmRole, const std::string& swarmTasks,
                                                std::shared_ptr<SwarmTasksStore> store, std::string key,
                                                core::Clock& clock) {
  return std::make_shared<apiObjectsInput>(std::move(fields), std::move(client), std::move(annotations), name,
                                           interval, std::move(apiVersion), std::move(path), std::move(query),
                                           std::move(listPath), std::move(inspectPath), std::move(swarmRole),
                                           swarmTasks, std::move(store), std::move(key), clock);
}

// The initializer of swarm_ reads apiVersion_ and path_ and moves the client away, after client_
// has taken its copy. Members are initialized in the order the class declares them, so those three
// must be declared before swarm_.
apiObjectsInput::apiObjectsInput(std::shared_ptr<EventFields> fields, std::shared_ptr<client::Client> client,
                                 EventAnnotations annotations, const std::string& name, core::Duration interval,
                                 std::string apiVersion, std::string path, std::string query,
                                 std::map<std::string, std::string> listPath, std::string inspectPath,
                                 SwarmRole swarmRole, const std::string& swarmTasks,
                                 std::shared_ptr<SwarmTasksStore> store, std::string key, core::Clock& clock)
    : annotations_(std::move(annotations)),
      fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
      client_(client),
      interval_(interval),
      apiVersion_(std::move(apiVersion)),
      ackID_("input.docker_api::" + name),
      path_(std::move(path)),
      query_(std::move(query)),
      inspectPath_(std::move(inspectPath)),
      listPath_(std::move(listPath)),
      swarm_(std::move(swarmRole), std::move(client), apiVersion_, path_),
      clock_(clock) {
  if (annotations_.Type.empty()) annotations_.Type = kDefaultType;
  // The "?" is written even without a query: path "/nodes" and an empty query give
  // "/docker/nodes?".
  if (annotations_.Source.empty()) annotations_.Source = joinPath({"/docker", path_}) + "?" + query_;
  // Any other value leaves tasks_ null, and poll() then sends array elements unfiltered.
  if (swarmTasks == "notRunning") tasks_ = swarmTaskFilter::New(std::move(store), std::move(key));
}

core::Result<std::shared_ptr<const PipelineConfiguration>> apiObjectsInput::Initialize(const Context&) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = interval_;
  conf->MaxPolling = interval_;
  conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
  return conf;
}

std::string apiObjectsInput::request() const { return underPinnedVersion(apiVersion_, path_, query_); }

// A null source keeps the source set at construction. The events share one fields_ object, whereas
// the annotations are copied for each and can be changed on one event alone.
std::unique_ptr<Event> apiObjectsInput::event(Time at, std::string message, const std::string* source) const {
  auto ev = std::make_unique<Event>();
  ev->Time = at;
  ev->BaseFields = fields_;
  ev->Annotations = annotations_;
  if (source != nullptr) ev->Annotations.Source = *source;
  ev->Message = message;
  return ev;
}

// events_ has three states: unset means no poll is in hand, a filled queue is being handed out,
// and an emptied one marks the end of a poll. A poll of three events thus gives three successes,
// then ErrNoData, and the fifth call polls again.
core::Result<std::unique_ptr<Event>> apiObjectsInput::Next(const Context& ctx) {
  // 1. A closing pipeline takes no more of the poll: its acknowledgement,
  // carried by the last event, must not arrive for what was not sent.
  if (ctx.Closing) {
    events_.reset();
    return core::Fail(ErrExhausted);
  }
  // 2, 3. The hand-out of the current poll.
  if (events_) {
    if (events_->empty()) {
      events_.reset();
      return core::Fail(ErrNoData);
    }
    auto ev = std::move(events_->front());
    events_->pop_front();
    return ev;
  }
  // 4-8. A new poll.
  if (auto r = poll(); !r) return std::unexpected(r.error());
  // poll() also succeeds without setting events_, when the gate holds it back or a request failed
  // and was logged; that reads as no data, just like an empty answer.
  if (!events_ || events_->empty()) {
    events_.reset();
    return core::Fail(ErrNoData);
  }
  auto ev = std::move(events_->front());
  events_->pop_front();
  return ev;
}

// Leaves events_ unset when there is nothing to hand out because of the gate, a missing client, or
// a failed or invalid answer. These return Ok, so the caller sees no data rather than an error; a
// failure to split an array is the one error returned.
core::Result<void> apiObjectsInput::poll() {
  switch (swarm_.allows()) {
    case swarmAnswer::read:
      break;
    case swarmAnswer::otherReads:
      // The filter is reset when the gate says that another member reads, but left as it is while
      // the gate is undecided.
      if (tasks_) tasks_->reset(clock_.Now(), swarm_.member());
      return core::Ok();
    case swarmAnswer::undecided:
      return core::Ok();
  }
  if (!client_) return core::Ok();
  auto resp = client_->GetAPIRequest(apiVersion_, path_, query_);
  if (!resp) {
    logger().Warn().Printf("failed to get a response {}. {}", request(), resp.error().Message());
    return core::Ok();
  }
  auto body = readBody(**resp, request());
  if (!body) {
    logger().Warn().Printf("failed to parse response {}. {}", request(), body.error().Message());
    return core::Ok();
  }
  if (auto v = validJSON(*body); !v) {
    logger().Warn().Printf("failed to parse response {}. {}", request(), v.error().Message());
    return core::Ok();
  }

  // One time serves the whole poll: it stamps its events and is the time the filter works with.
  const Time now = clock_.Now();
  std::deque<std::unique_ptr<Event>> events;

  if (!listPath_.empty()) {
    // The values are views into body, as are the array elements below, so body must outlive the
    // loops that use them.
    std::map<std::string, std::string_view> members;
    if (auto m = splitObject(*body); m) {
      members = std::move(*m);
    } else {
      // The map stays empty in this case, so the loop reports each configured field as not
      // included and the poll ends with no events.
      logger().Debug().Printf("failed to parse as object {}. {}", request(), m.error().Message());
    }
    // The key names the list in the event source, and the value is the member looked up in the
    // answer. With {"volumes": "Volumes"} and a source of "/docker/volumes?", elements of
    // "Volumes" get "/docker/volumes?+volumes". Lists come in key order, and a missing or
    // unsplittable one is skipped without losing the others.
    for (const auto& [name, member] : listPath_) {
      auto it = members.find(member);
      if (it == members.end()) {
        logger().Debug().Printf("response does not include field {}, {}", name, request());
        continue;
      }
      auto elems = splitArray(it->second);
      if (!elems) {
        logger().Warn().Printf("failed to extract list from {}, {}. {}", name, request(), elems.error().Message());
        continue;
      }
      const std::string source = annotations_.Source + "+" + name;
      for (auto e : *elems) events.push_back(event(now, extractValue(e), &source));
    }
    events_ = std::move(events);
    return core::Ok();
  }

  const std::string_view text = trimBlanks(*body);
  if (enclosed(text, '[', ']')) {
    auto elems = splitArray(*body);
    if (!elems) {
      logger().Debug().Printf("failed to parse as a json array {}. {}", request(), elems.error().Message());
      return core::Fail(elems.error());
    }
    std::vector<std::string_view> send = std::move(*elems);
    std::optional<uint64_t> ack;
    if (tasks_) {
      send = tasks_->keep(send, now, interval_);
      // Called even when nothing was kept, so the filter hears of a read with zero elements to
      // send.
      ack = tasks_->read(now, send.size());
    }
    for (auto e : send) {
      if (inspectPath_.empty()) {
        events.push_back(event(now, extractValue(e), nullptr));
      } else {
        // Costs one more request per kept element; if that fails, the element itself becomes the
        // message.
        events.push_back(event(now, extractValue(inspectObject(e)), nullptr));
      }
    }
    // Only the last event carries the acknowledgement, which stands for the whole poll. An empty
    // poll has no event to carry one.
    if (ack && !events.empty()) {
      Event& last = *events.back();
      last.AckID = ackID_;
      last.SetAckFunc(&filterAck::Run, AckValue{MakeAckPayload<filterAck>(tasks_), static_cast<int64_t>(*ack)});
    }
    events_ = std::move(events);
    return core::Ok();
  }

  // Anything but an array becomes a single event, including an object when no list members are
  // configured.
  events.push_back(event(now, extractValue(*body), nullptr));
  events_ = std::move(events);
  return core::Ok();
}

// Fills the placeholders of inspectPath_ from the element and returns the trimmed answer to that
// request. With "/containers/{{.Id}}/json", an element whose Id is "a/b" leads to
// "/containers/a%2Fb/json". On a failure it returns the element as it was, so the caller has a
// message either way.
std::string apiObjectsInput::inspectObject(std::string_view element) {
  auto obj = core::jsonx::Parse(element);
  if (!obj || !obj->is_object()) {
    logger().Warn().Printf("failed to unmarshal object. {}",
                           obj ? std::string("json: cannot unmarshal a non-object") : obj.error().Message());
    return std::string(element);
  }
  std::string path;
  std::string_view rest = inspectPath_;
  re2::StringPiece input(rest.data(), rest.size());
  re2::StringPiece match;
  // The end of the last placeholder handled. The template text between it and the next match is
  // copied as is, and the remainder is added after the loop.
  size_t done = 0;
  while (placeholder().Match(input, done, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - input.data());
    path.append(rest.substr(done, at - done));
    const std::string_view whole(match.data(), match.size());
    done = at + match.size();
    const std::string_view inner = whole.substr(2, whole.size() - 4);
    const size_t dot = inner.find('.');
    // Exactly one dot is accepted, and what stands before it is not looked at: "{{.Id}}" and
    // "{{item.Id}}" both read "Id". "{{.Spec.Name}}" has two and stays in the path as written,
    // like other placeholders that cannot be filled.
    if (dot == std::string_view::npos || inner.find('.', dot + 1) != std::string_view::npos) {
      logger().Debug().Printf("only one deep path is supported");
      path.append(whole);
      continue;
    }
    const std::string member(inner.substr(dot + 1));
    auto it = obj->find(member);
    if (it == obj->end()) {
      logger().Debug().Printf("cannot find a path {}", member);
      path.append(whole);
      continue;
    }
    if (!it->is_string()) {
      logger().Debug().Printf("value of path {} is not a string", member);
      path.append(whole);
      continue;
    }
    // The value goes in as one path segment: an engine's answer must not
    // be able to reach another path or add a query.
    const std::string value = it->get<std::string>();
    // segmentEscape leaves dots alone, so these two values would pass through it and act as path
    // steps.
    if (value == "." || value == "..") {
      logger().Debug().Printf("value of path {} is not a path segment", member);
      path.append(whole);
      continue;
    }
    path.append(segmentEscape(value));
  }
  path.append(rest.substr(done));

  auto resp = client_->GetAPIRequest(apiVersion_, path, "");
  if (!resp) {
    logger().Debug().Printf("failed to get a response {}. {}", request(), resp.error().Message());
    return std::string(element);
  }
  auto body = readBody(**resp, request());
  if (!body) {
    logger().Debug().Printf("failed to parse response {}. {}", request(), body.error().Message());
    return std::string(element);
  }
  if (auto v = validJSON(*body); !v) {
    logger().Debug().Printf("failed to parse response {}. {}", request(), v.error().Message());
    return std::string(element);
  }
  return std::string(trimBlanks(*body));
}

}  // namespace quorvand::pipeline::input::docker
