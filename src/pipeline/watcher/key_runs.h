// keyRuns: the runs of one unit key that are planned and not yet read.
//
// A container that restarts writes each run to a new log; the factory plans
// the current run's unit with Reads naming the run and Before pointing at
// the run before it. When runs follow each other faster than the watcher
// builds, they pile up here in the order they first appeared, so that the
// builder reads each earlier run to its end with its own reader before it
// builds the current one.
//
// A plain value owned by the watcher's entry of an object; not safe for
// concurrent use (one key's operations never run at the same time).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

struct keyRuns {
  std::string key;
  std::string source;
  // The reads of the run last read (built or read ahead).
  std::string read;
  // The reads of the latest planned unit.
  std::string latest;
  // One unit per planned run not read yet, in the order the runs appeared.
  std::vector<Unit> unread;
  // Reads of a run the closing side leaves to the next process.
  std::string skip;

  void plan(const Unit& u);
  // The units to read before u (a copy).
  std::vector<Unit> ahead(const Unit& u) const;
  // r, an earlier run, has just been read to its end.
  void readAhead(const Unit& r);
  // u has just been built.
  void built(const Unit& u);

 private:
  std::optional<size_t> index(const std::string& reads) const;
};

// u is a run of its own, not a new description of the run before it.
bool ownRun(const Unit& u);

// The runs records of one object, per factory name and unit key.
class runsTable {
 public:
  // Files u under its factory and key when it has Reads and is not
  // Ephemeral.
  void planRuns(const std::string& factory, const Unit& u);
  // The record, or nullptr.
  keyRuns* runsOf(const std::string& factory, const std::string& key);
  // Every record of the factory by key, or nullptr when it has none.
  std::map<std::string, keyRuns>* recordsOf(const std::string& factory);
  // Removes the factory's records whose key is neither planned now nor
  // `held` (keys with a unit state).
  void dropRuns(const std::string& factory, const std::set<std::string>& planned, const std::set<std::string>& held);

 private:
  std::map<std::string, std::map<std::string, keyRuns>> runs_;
};

// The operations on a record that may be absent.
std::vector<Unit> aheadOf(const keyRuns* r, const Unit& u);
void builtOf(keyRuns* r, const Unit& u);

}  // namespace quorvand::pipeline::watcher
