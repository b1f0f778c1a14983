// Fixtures of the stats input's tests (included by stats_*_test.cpp only):
// sample pairs read from the JSON files of testdata/stats, and records
// written as one line of text each, so that a case reads as data.
//
// A case file holds a list of cases:
//
//   {"case": "a wrapped counter", "options": ["CPU", "CPUPerCore"],
//    "static": {"clusters": {"ECPU": {"tier": "efficiency", "cpus": [0, 1]}},
//               "frequencies": {"ECPU": [600, 972]}, "gpu": [0, 389]},
//    "prev": {sample}, "cur": {sample},
//    "want": ["cpu_core{macos.cpu.core=0} macos.cpu.user_percent=25 ..."]}
//
// A sample: "at" (seconds), "cores" ([user, system, idle, nice] per CPU;
// present means read, unless "coresOK" is false), "channels" (an energy
// channel has "joules", a residency channel "states" of [name, residency]),
// "channelSeconds", "energyStale", "gpu" and "smc" (present means read,
// unless "gpuOK" or "smcOK" is false),
// "pressure" (-1 when absent), "disks", "filesystems", "interfaces". JSON
// has no NaN: null stands for it wherever a number is read.
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "pipeline/input/macos/stats_input.h"

namespace quorvand::pipeline::input::macos::testing {

using json = nlohmann::json;

inline double number(const json& v, double otherwise = 0) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (v.is_number()) return v.get<double>();
  ADD_FAILURE() << "not a number: " << v.dump();
  return otherwise;
}

inline double numberAt(const json& o, const char* key, double otherwise = 0) {
  return o.contains(key) ? number(o.at(key)) : otherwise;
}

template <typename T>
T get(const json& o, const char* key, T otherwise = T{}) {
  return o.contains(key) ? o.at(key).get<T>() : otherwise;
}

template <size_t N>
std::array<uint64_t, N> counters(const json& o) {
  std::array<uint64_t, N> c{};
  const json& v = o.at("counters");
  EXPECT_EQ(v.size(), N) << o.dump();
  for (size_t k = 0; k < N && k < v.size(); k++) c[k] = v[k].get<uint64_t>();
  return c;
}

inline std::vector<ioreportChannel> channelsOf(const json& list) {
  std::vector<ioreportChannel> out;
  for (const auto& c : list) {
    ioreportChannel ch;
    ch.name = c.at("name").get<std::string>();
    ch.energy = c.contains("joules");
    if (ch.energy) ch.joules = number(c.at("joules"));
    if (c.contains("states")) {
      for (const auto& s : c.at("states")) ch.states.push_back({s.at(0).get<std::string>(), s.at(1).get<int64_t>()});
    }
    out.push_back(std::move(ch));
  }
  return out;
}

inline statsSample sampleOf(const json& o) {
  statsSample s;
  s.at = Instant::FromWall(core::WallTime(
      std::chrono::duration_cast<core::WallTime::duration>(std::chrono::duration<double>(numberAt(o, "at")))));
  if (o.contains("cores")) {
    for (const auto& c : o.at("cores")) {
      s.cores.push_back(coreTicks{c.at(0).get<uint32_t>(), c.at(1).get<uint32_t>(), c.at(2).get<uint32_t>(),
                                  c.at(3).get<uint32_t>()});
    }
    s.coresOK = get<bool>(o, "coresOK", true);
  }
  if (o.contains("channels")) s.channels = channelsOf(o.at("channels"));
  s.channelSeconds = numberAt(o, "channelSeconds");
  s.energyStale = get<bool>(o, "energyStale");
  if (o.contains("gpu")) {
    const json& g = o.at("gpu");
    s.gpu = gpuReading{numberAt(g, "cores"),  numberAt(g, "utilization"), numberAt(g, "renderer"),
                       numberAt(g, "tiler"),  numberAt(g, "used"),        numberAt(g, "allocated")};
    s.gpuOK = get<bool>(o, "gpuOK", true);
  }
  if (o.contains("smc")) {
    const json& m = o.at("smc");
    if (m.contains("sensors")) {
      for (const auto& [group, values] : m.at("sensors").items()) {
        for (const auto& v : values) s.smc.sensors[group].push_back(number(v));
      }
    }
    if (m.contains("fans")) {
      for (const auto& f : m.at("fans")) {
        s.smc.fans.push_back(fanReading{get<int>(f, "id"), numberAt(f, "rpm"), numberAt(f, "target"),
                                        numberAt(f, "minimum"), numberAt(f, "maximum")});
      }
    }
    s.smc.systemWatts = numberAt(m, "systemWatts", std::numeric_limits<double>::quiet_NaN());
    s.smcOK = get<bool>(o, "smcOK", true);
  }
  s.pressure = get<int64_t>(o, "pressure", -1);
  if (o.contains("disks")) {
    for (const auto& d : o.at("disks")) {
      s.disks.push_back(diskReading{d.at("name").get<std::string>(), get<bool>(d, "external"), counters<8>(d)});
    }
  }
  if (o.contains("filesystems")) {
    for (const auto& f : o.at("filesystems")) {
      s.filesystems.push_back(filesystemReading{
          get<std::string>(f, "mount"), get<std::string>(f, "type"), get<std::string>(f, "device"),
          get<uint64_t>(f, "blockSize"), get<uint64_t>(f, "blocks"), get<uint64_t>(f, "free"),
          get<uint64_t>(f, "available"), get<uint64_t>(f, "files"), get<uint64_t>(f, "filesFree")});
    }
  }
  if (o.contains("interfaces")) {
    for (const auto& i : o.at("interfaces")) {
      interfaceReading r;
      r.name = i.at("name").get<std::string>();
      r.kind = get<std::string>(i, "kind");
      r.medium = get<std::string>(i, "medium");
      r.up = get<bool>(i, "up");
      r.running = get<bool>(i, "running");
      r.link = static_cast<linkState>(get<int>(i, "link"));
      r.hadLink = get<bool>(i, "hadLink");
      r.counters = counters<7>(i);
      r.baudrate = get<uint64_t>(i, "baudrate");
      s.interfaces.push_back(std::move(r));
    }
  }
  return s;
}

inline statsStatic staticOf(const json& o) {
  statsStatic f;
  if (o.contains("clusters")) {
    for (const auto& [name, c] : o.at("clusters").items()) {
      clusterInfo info{name, 0, 0, get<std::string>(c, "tier"), get<std::vector<int>>(c, "cpus")};
      for (int cpu : info.cpus) f.topology.byCPU[cpu] = coreInfo{name, 0, info.tier};
      f.topology.clusters[name] = std::move(info);
    }
  }
  if (o.contains("frequencies")) {
    for (const auto& [name, list] : o.at("frequencies").items()) {
      for (const auto& v : list) f.tables.clusters[name].push_back(number(v));
    }
  }
  if (o.contains("gpu")) {
    for (const auto& v : o.at("gpu")) f.tables.gpu.push_back(number(v));
  }
  return f;
}

// The families named, all others off.
inline StatsOptions optionsOf(const json& list) {
  StatsOptions o;
  for (const auto& name : list) {
    const auto n = name.get<std::string>();
    bool* flag = n == "CPU"           ? &o.CPU
                 : n == "CPUPerCore"  ? &o.CPUPerCore
                 : n == "GPU"         ? &o.GPU
                 : n == "Power"       ? &o.Power
                 : n == "Thermals"    ? &o.Thermals
                 : n == "Disks"       ? &o.Disks
                 : n == "Filesystems" ? &o.Filesystems
                 : n == "Network"     ? &o.Network
                                      : nullptr;
    if (flag == nullptr) {
      ADD_FAILURE() << "unknown option " << n;
      continue;
    }
    *flag = true;
  }
  return o;
}

// "name{dim=value,...} metric=value ..." with NaN written as NaN and the
// braces left out without dimensions.
inline std::string line(const record& r) {
  std::string s = r.name;
  if (!r.dims.empty()) {
    s += '{';
    for (size_t i = 0; i < r.dims.size(); i++) {
      if (i > 0) s += ',';
      s += r.dims[i].name + "=" + r.dims[i].value;
    }
    s += '}';
  }
  for (const auto& m : r.metrics) s += " " + m.Name + "=" + (std::isnan(m.Value) ? "NaN" : fmt::format("{}", m.Value));
  return s;
}

inline std::vector<std::string> lines(const std::vector<record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(line(r));
  return out;
}

// The cases of testdata/stats/<file>.
inline json casesOf(const std::string& file) {
  const std::string path = std::string(QUORVAND_SOURCE_DIR) + "/src/pipeline/input/macos/testdata/stats/" + file;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto v = core::jsonx::Parse(text.str());
  if (!v) {
    ADD_FAILURE() << path << ": " << v.error().Message();
    return json::array();
  }
  EXPECT_TRUE(v->is_array()) << path;
  return *v;
}

}  // namespace quorvand::pipeline::input::macos::testing
