#include <algorithm>
#include <string>

#include "pipeline/input/docker/client/http/client.h"

namespace quorvand::pipeline::input::docker::client::http {

namespace {

// How far apart two listings' windows may lie and still be one run: the
// engine words ages from its own clock, read a little before or after the
// moments this side notes.
constexpr core::Duration kRunSlack = std::chrono::seconds(1);

}  // namespace

std::optional<StatusAge> statusAge(std::string_view status) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  std::string_view t = status;
  // A trailing note ("(healthy)", "(Paused)") says nothing of the run.
  if (t.ends_with(')')) {
    auto open = t.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    t = t.substr(0, open);
  }
  if (t.ends_with(" ago")) t.remove_suffix(4);
  auto cut = [&](std::string_view phrase) {
    if (!t.ends_with(phrase)) return false;
    t.remove_suffix(phrase.size());
    return t.empty() || t.back() == ' ';
  };
  StatusAge a;
  if (cut("Less than a second")) {
    a.Most = seconds(1);
  } else if (cut("About a minute")) {
    a.Least = minutes(1);
    a.Most = minutes(2);
  } else if (cut("About an hour")) {
    a.Least = minutes(60);
    a.Most = minutes(90);
  } else {
    auto sp = t.rfind(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view unit = t.substr(sp + 1);
    t = t.substr(0, sp);
    auto nsp = t.rfind(' ');
    std::string_view digits = nsp == std::string_view::npos ? t : t.substr(nsp + 1);
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int64_t n = std::stoll(std::string(digits));
    t = nsp == std::string_view::npos ? std::string_view() : t.substr(0, nsp + 1);
    if (unit.ends_with('s')) unit.remove_suffix(1);
    core::Duration one{0};
    bool rounded = true;
    if (unit == "second") {
      one = seconds(1);
      rounded = false;
    } else if (unit == "minute") {
      one = minutes(1);
      rounded = false;
    } else if (unit == "hour") {
      one = hours(1);
    } else if (unit == "day") {
      one = hours(24);
    } else if (unit == "week") {
      one = hours(24 * 7);
    } else if (unit == "month") {
      one = hours(24 * 30);
    } else if (unit == "year") {
      one = hours(24 * 365);
    } else {
      return std::nullopt;
    }
    a.Least = n * one;
    a.Most = (n + 1) * one;
    if (rounded) {
      a.Least = std::max(core::Duration(0), a.Least - hours(1));
      a.Most += hours(1);
    }
  }
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  a.Head = std::string(t);
  return a;
}

RunWindow RunWindow::Of(std::string_view status, core::SteadyTime asked, core::SteadyTime answered) {
  RunWindow w;
  auto age = statusAge(status);
  if (!age) {
    w.head_ = std::string(status);
    return w;
  }
  w.head_ = std::move(age->Head);
  w.aged_ = true;
  // The engine worded the age at some moment between the asking and the
  // answer: the run began between the earliest and the latest it allows.
  w.earliest_ = asked - age->Most;
  w.latest_ = answered - age->Least;
  return w;
}

bool RunWindow::SameRun(const RunWindow& next) {
  if (head_ != next.head_ || aged_ != next.aged_) return false;
  if (!aged_) return true;
  const core::SteadyTime earliest = std::max(earliest_, next.earliest_);
  const core::SteadyTime latest = std::min(latest_, next.latest_);
  if (earliest > latest + kRunSlack) return false;
  // Both lines hold: the start lies where they overlap.
  if (earliest <= latest) {
    earliest_ = earliest;
    latest_ = latest;
  }
  return true;
}

}  // namespace quorvand::pipeline::input::docker::client::http
