#include "pipeline/publish_group.h"

#include <utility>
#include <vector>

namespace quorvand::pipeline {

namespace {

struct groupState {
  int depth = 0;
  std::vector<GroupedPublisher*> holders;
};
thread_local groupState tlGroup;

}  // namespace

void BeginPublishGroup() noexcept { ++tlGroup.depth; }

void EndPublishGroup() {
  groupState& g = tlGroup;
  if (g.depth <= 0 || --g.depth > 0) return;
  // Taken out first, so that a publisher that throws leaves no stale entry.
  // One told here hands its records on outside the group and holds none
  // back again; the list's memory is given back for the next group.
  std::vector<GroupedPublisher*> told = std::exchange(g.holders, {});
  for (GroupedPublisher* p : told) p->EndGroup();
  told.clear();
  if (g.holders.empty()) g.holders = std::move(told);
}

bool InPublishGroup() noexcept { return tlGroup.depth > 0; }

void HoldUntilGroupEnd(GroupedPublisher* publisher) { tlGroup.holders.push_back(publisher); }

}  // namespace quorvand::pipeline
