#include "pipeline/publish_group.h"

#include <utility>
#include <vector>

namespace quorvand::pipeline {

namespace {

// Apart from the holders: a thread-local with nothing to construct or
// destroy is read without the guard call every access to one that has
// costs, and an output asks for it on every publish.
thread_local int tlDepth = 0;
thread_local int tlNoWait = 0;
thread_local bool tlAnyParked = false;

struct groupState {
  std::vector<GroupedPublisher*> holders;
};
thread_local groupState tlGroup;
thread_local std::vector<Parked> tlParked;

}  // namespace

void BeginPublishGroup() noexcept { ++tlDepth; }

void EndPublishGroup() {
  if (tlDepth <= 0 || --tlDepth > 0) return;
  groupState& g = tlGroup;
  // Taken out first, so that a publisher that throws leaves no stale entry.
  // One told here hands its records on outside the group and holds none
  // back again; the list's memory is given back for the next group.
  std::vector<GroupedPublisher*> told = std::exchange(g.holders, {});
  for (GroupedPublisher* p : told) p->EndGroup();
  told.clear();
  if (g.holders.empty()) g.holders = std::move(told);
}

bool InPublishGroup() noexcept { return tlDepth > 0; }

void HoldUntilGroupEnd(GroupedPublisher* publisher) { tlGroup.holders.push_back(publisher); }

NoWaitScope::NoWaitScope() noexcept { ++tlNoWait; }
NoWaitScope::~NoWaitScope() { --tlNoWait; }

bool PublishMayPark() noexcept { return tlNoWait > 0; }

void ParkPublish(std::shared_ptr<ParkedPublish> records, core::Signal wake) {
  tlParked.push_back(Parked{std::move(records), std::move(wake)});
  tlAnyParked = true;
}

bool HasParked() noexcept { return tlAnyParked; }

std::vector<Parked> TakeParked() {
  tlAnyParked = false;
  return std::exchange(tlParked, {});
}

}  // namespace quorvand::pipeline
