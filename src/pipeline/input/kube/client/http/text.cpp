/*
 * Keeps one process-wide pool per kind of value, made on first use and never freed, and hands out
 * shared copies looked up by content. shareLists sends the lists of an event's fields through the
 * list pool and puts the shared references back.
 */
#include "pipeline/input/kube/client/http/text.h"

#include <utility>

#include "pipeline/input/kube/client/shared_pool.h"

namespace quorvand::pipeline::input::kube::client::http {

std::string lowerText(std::string_view s) {
  std::string out(s);
  // Bytes outside A-Z pass unchanged, so UTF-8 sequences survive and the locale has no say.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

SharedPool<std::string>& theTextPool() {
  static auto* p = new SharedPool<std::string>;  // process-wide; outlives every record
  return *p;
}

SharedPool<pipeline::TextList>& theListPool() {
  static auto* p = new SharedPool<pipeline::TextList>;  // process-wide; outlives every record
  return *p;
}

}  // namespace

pipeline::TextRef internText(std::string_view s) { return theTextPool().Get(s); }

pipeline::TextListRef internList(pipeline::TextList list) { return theListPool().Get(std::move(list)); }

void shareLists(pipeline::EventFields& fields) {
  // Gathered first and written after the walk: assigning inside the loop would change fields.V
  // while it is iterated.
  std::vector<std::pair<std::string, pipeline::TextListRef>> shared;
  for (const auto& [name, value] : fields.V) {
    if (const auto* list = std::get_if<pipeline::TextList>(&value)) shared.emplace_back(name, internList(*list));
  }
  for (auto& [name, ref] : shared) fields.V.insert_or_assign(name, std::move(ref));
}

size_t internedTexts() { return theTextPool().Size(); }

size_t internedLists() { return theListPool().Size(); }

}  // namespace quorvand::pipeline::input::kube::client::http
