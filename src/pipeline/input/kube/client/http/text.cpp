#include "pipeline/input/kube/client/http/text.h"

#include <mutex>
#include <map>

namespace quorvand::pipeline::input::kube::client::http {

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

struct textPool {
  std::mutex mu;  // guards texts and sinceSweep
  std::map<std::string, std::weak_ptr<const std::string>, std::less<>> texts;
  size_t sinceSweep = 0;
};

textPool& theTextPool() {
  static textPool* p = new textPool;  // process-wide; outlives every static record
  return *p;
}

}  // namespace

pipeline::TextRef internText(std::string_view s) {
  auto& p = theTextPool();
  std::lock_guard lock(p.mu);
  if (auto it = p.texts.find(s); it != p.texts.end()) {
    if (auto held = it->second.lock()) return held;
    p.texts.erase(it);
  }
  // Dead entries are swept now and then, so that the pool stays about as
  // large as the set of texts records hold.
  if (++p.sinceSweep >= 1024 && p.sinceSweep >= p.texts.size()) {
    std::erase_if(p.texts, [](const auto& e) { return e.second.expired(); });
    p.sinceSweep = 0;
  }
  auto made = std::make_shared<const std::string>(s);
  p.texts.insert_or_assign(std::string(s), made);
  return made;
}

namespace {

struct listPool {
  std::mutex mu;  // guards lists and sinceSweep
  std::map<pipeline::TextList, std::weak_ptr<const pipeline::TextList>> lists;
  size_t sinceSweep = 0;
};

listPool& theListPool() {
  static listPool* p = new listPool;  // process-wide; outlives every static record
  return *p;
}

}  // namespace

pipeline::TextListRef internList(pipeline::TextList list) {
  auto& p = theListPool();
  std::lock_guard lock(p.mu);
  if (auto it = p.lists.find(list); it != p.lists.end()) {
    if (auto held = it->second.lock()) return held;
    p.lists.erase(it);
  }
  if (++p.sinceSweep >= 1024 && p.sinceSweep >= p.lists.size()) {
    std::erase_if(p.lists, [](const auto& e) { return e.second.expired(); });
    p.sinceSweep = 0;
  }
  auto made = std::make_shared<const pipeline::TextList>(list);
  p.lists.insert_or_assign(std::move(list), made);
  return made;
}

void shareLists(pipeline::EventFields& fields) {
  std::vector<std::pair<std::string, pipeline::TextListRef>> shared;
  for (const auto& [name, value] : fields.V) {
    if (const auto* list = std::get_if<pipeline::TextList>(&value)) shared.emplace_back(name, internList(*list));
  }
  for (auto& [name, ref] : shared) fields.V.insert_or_assign(name, std::move(ref));
}

size_t internedTexts() {
  auto& p = theTextPool();
  std::lock_guard lock(p.mu);
  size_t n = 0;
  for (const auto& [k, v] : p.texts) n += v.expired() ? 0 : 1;
  return n;
}

}  // namespace quorvand::pipeline::input::kube::client::http
