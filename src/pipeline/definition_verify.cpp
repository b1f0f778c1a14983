/*
 * Walks a workload definition and turns each setting that cannot take effect into a Problem,
 * without changing the definition. VerifyDefinition drives one verifier over the log settings,
 * then, for an empty group, over the volumes and the Prometheus endpoints. The checks pass their
 * findings to add, which drops a repeated pair of leaf and message, so the order of the calls
 * decides which path a shared leaf is reported under. Where something required is missing, the
 * checks blame a leaf that is set, found through firstOf or by walking the record with
 * firstSetLeaf.
 */
#include "pipeline/definition_verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/natural/natural.h"
#include "core/text/text.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output_name.h"

namespace quorvand::pipeline {
namespace {

namespace msg = verify_messages;
using core::text::Quote;

// The arguments are handed to fmt as lvalues, and vformat builds the string within the same
// expression, so temporaries passed by callers live long enough. The template is read at run time,
// so a placeholder without an argument throws instead of failing to compile.
template <typename... Args>
core::Error problemError(std::string_view templ, Args&&... args) {
  return core::Error(fmt::vformat(fmt::string_view(templ.data(), templ.size()), fmt::make_format_args(args...)));
}

// Changes ASCII letters only, whatever the locale: "MaxSpan" becomes "maxspan", and other bytes
// stay as they are.
std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unset leaf counts as false, the same as a leaf set to false.
bool isTrue(const Leaf<bool>& leaf) { return leaf && *leaf; }

// A candidate leaf for attribution: the last path segment and the leaf.
struct setLeaf {
  std::string_view name;
  LeafRef leaf;
  bool set() const { return leaf != nullptr; }
};

// The first set candidate, or none.
const setLeaf* firstOf(std::initializer_list<setLeaf> candidates, std::vector<setLeaf>& keep) {
  // The candidates are copied into the caller's vector because the initializer list ends with the
  // call. The returned pointer points into keep, so keep must outlive it and stay unchanged.
  keep.assign(candidates);
  for (const setLeaf& c : keep) {
    if (c.set()) return &c;
  }
  return nullptr;
}

// Collects the problems of one definition. Leaves are told apart by the address of their value
// object, so the definition must stay alive and unchanged while the verifier is in use.
class verifier {
 public:
  explicit verifier(const Definition& d) {
    // These are the workload-wide leaves that the parts may share. Remembering their addresses
    // lets firstSetLeaf pass over them and find a leaf set on the part itself.
    for (LeafRef leaf : {LeafRef(d.Index), LeafRef(d.Source), LeafRef(d.Type), LeafRef(d.Host), LeafRef(d.Output),
                         LeafRef(d.Disabled)}) {
      if (leaf) inherited_.insert(leaf.get());
    }
  }

  std::vector<Problem> take() { return std::move(problems_); }

  void add(std::string path, LeafRef leaf, core::Error err) {
    // The first path to report a leaf and message wins. Problems without a leaf all share the null
    // address, so for them the message alone decides, even when their paths differ.
    if (!seen_.emplace(leaf.get(), err.Message()).second) return;
    problems_.push_back(Problem{std::move(path), std::move(leaf), std::move(err)});
  }

  void logs(const std::string& p, const DefinitionLogs& l) {
    for (const auto& [name, rule] : l.Replace) {
      // The path ends in -val even when Val is unset; the problem then carries a null leaf.
      if (!rule.Search)
        add(p + "-replace." + name + "-val", rule.Val, problemError(msg::kReplaceNoSearch, Quote(name)));
    }

    for (const auto& [name, rule] : l.Hashing) {
      auto verified = rule.Verify();
      if (verified) continue;
      // The rule's own error is kept as the cause, and its text is repeated in the new message
      // together with the rule name.
      core::Error err = core::Error::Wrap(fmt::format(fmt::runtime(msg::kHashingRule), Quote(name),
                                                      verified.error().Message()),
                                          verified.error());
      const std::string base = p + "-hashing." + name;
      // With a match present the error is put down to the field. Without one, the first set leaf
      // of field and function stands in for the missing match, and a rule with neither is reported
      // at its bare path.
      if (rule.Match) {
        add(base + "-field", rule.Field, err);
        continue;
      }
      std::vector<setLeaf> keep;
      if (const setLeaf* c = firstOf({{"field", rule.Field}, {"function", rule.Function}}, keep))
        add(base + "-" + std::string(c->name), c->leaf, err);
      else
        add(base, nullptr, err);
    }

    for (const auto& [name, rule] : l.Override) {
      const std::string base = p + "-override." + name;
      // A rule needs both halves: a match, and at least one of index, source and type to replace.
      // Whichever half is present is the one that gets reported.
      if (rule.Match) {
        if (!rule.Index && !rule.Source && !rule.Type)
          add(base + "-match", rule.Match, problemError(msg::kOverrideNothing, Quote(name)));
        continue;
      }
      core::Error err = problemError(msg::kOverrideNoMatch, Quote(name));
      std::vector<setLeaf> keep;
      if (const setLeaf* c =
              firstOf({{"index", rule.Index}, {"source", rule.Source}, {"type", rule.Type}}, keep))
        add(base + "-" + std::string(c->name), c->leaf, err);
      else
        add(base, nullptr, err);
    }

    if (l.ExtractionMessageField && l.Extraction) {
      const std::string& field = *l.ExtractionMessageField;
      bool named = false;
      // An empty name is refused before the groups are looked at, so it can never equal an empty
      // entry in the list of group names.
      if (!field.empty()) {
        for (const std::string& group : SubexpNames(*l.Extraction)) named = named || group == field;
      }
      if (!named)
        add(p + "-extractionmessagefield", l.ExtractionMessageField,
            problemError(msg::kExtractionMessageField, Quote(field), Quote(l.Extraction->String())));
    }

    if (const auto& percent = l.Sampling.Percent; percent && (*percent < 0 || *percent > 100))
      add(p + "-sampling-percent", percent, problemError(msg::kSamplingPercent, *percent));

    // Both ends are allowed: 0 and 600 seconds pass, while 601 seconds and minus one nanosecond
    // are reported.
    if (const auto& hold = l.Repeat.MaxSpan; hold && (hold->count() < 0 || *hold > kRepeatHoldCeiling))
      add(p + "-repeat-maxspan", hold,
          problemError(msg::kRepeatHold, core::text::FormatDuration(*hold),
                       core::text::FormatDuration(kRepeatHoldCeiling)));

    if (const auto& cap = l.Fold.MaxPerMinute; cap && *cap < 0)
      add(p + "-fold-maxperminute", cap, problemError(msg::kFoldCap, *cap));
  }

  // Settings that apply to both streams of a container together.
  void sharedOnly(const std::string& p, const DefinitionContainerLogs& s) {
    // Being set is enough to be reported, whatever the value, so an explicit false counts too.
    if (s.InternalNoFields) add(p + "-internalnofields", s.InternalNoFields, core::Error(std::string(msg::kInternalNoFields)));
    for (const setLeaf& c : {setLeaf{"thruputpersecond", s.ThruputPerSecond}, setLeaf{"toooldevents", s.TooOldEvents},
                             setLeaf{"toonewevents", s.TooNewEvents}}) {
      if (c.set()) add(p + "-" + std::string(c.name), c.leaf, problemError(msg::kSharedOnly, c.name));
    }
  }

  void volume(const std::string& p, const std::string& n, const DefinitionApplicationLogs& v) {
    logs(p, v);
    if (!v.Name) {
      auto [path, leaf] = firstSetLeaf(p, v);
      add(std::move(path), std::move(leaf), problemError(msg::kVolumeNoName, Quote(n)));
    }
    output(p + "-output", v.Output);
  }

  void shadowed(const std::string& p, const std::string& n, const DefinitionApplicationLogs& v, const Definition& d,
                const std::vector<std::string>& earlier) {
    // Only the first enabled match is reported. If a, b and c all select the same files, c is
    // reported against a, and b is not mentioned.
    for (const std::string& e : earlier) {
      const DefinitionApplicationLogs& other = d.Volume.at(e).Logs;
      if (isTrue(other.Disabled)) continue;
      if (!other.SelectsSameFiles(v)) continue;
      core::Error err = problemError(msg::kVolumeShadowed, Quote(n), Quote(e), Quote(v.Name ? *v.Name : ""));
      std::vector<setLeaf> keep;
      if (const setLeaf* c = firstOf({{"match", v.Match}, {"glob", v.Glob}, {"name", v.Name}}, keep))
        add(p + "-" + std::string(c->name), c->leaf, err);
      else
        add(p, nullptr, err);
      return;
    }
  }

  void prometheus(const std::string& p, const std::string& n, const DefinitionPrometheus& x) {
    if (!x.Port) {
      auto [path, leaf] = firstSetLeaf(p, x);
      add(std::move(path), std::move(leaf), problemError(msg::kPrometheusNoPort, Quote(n)));
    }
    // The comparison is exact, so "HTTPS" is reported.
    if (x.Scheme && *x.Scheme != "http" && *x.Scheme != "https")
      add(p + "-scheme", x.Scheme, problemError(msg::kPrometheusScheme, Quote(n), Quote(*x.Scheme)));

    if (x.IndexType) {
      auto opt = [](const Leaf<std::string>& leaf) {
        return leaf ? std::optional<std::string>(*leaf) : std::optional<std::string>();
      };
      auto routing = [&](const Leaf<std::string>& index, const Leaf<std::string>& output) {
        return MetricsRouting{}.Override(opt(x.IndexType), opt(index), opt(output)).Validate();
      };
      auto report = [&](const std::string& path, const LeafRef& leaf, const core::Error& e) {
        add(path, leaf,
            core::Error::Wrap(fmt::format(fmt::runtime(msg::kPrometheusRouting), Quote(n), e.Message()), e));
      };
      // The index type is tried alone first, so that a bad one is not also blamed on the index and
      // the output. Those are then tried one at a time, which gives each its own problem; an unset
      // one merely repeats the check that passed.
      if (auto r = routing(nullptr, nullptr); !r) {
        report(p + "-indextype", x.IndexType, r.error());
      } else {
        if (auto ri = routing(x.MetricsIndex, nullptr); !ri) report(p + "-metricsindex", x.MetricsIndex, ri.error());
        if (auto ro = routing(nullptr, x.MetricsOutput); !ro)
          report(p + "-metricsoutput", x.MetricsOutput, ro.error());
      }
    }

    output(p + "-output", x.Output);
  }

  void output(const std::string& path, const Leaf<std::string>& o) {
    if (o && HasAnIndexOrMoreThanOneOutput(*o)) add(path, o, problemError(msg::kOutputOne, Quote(*o)));
  }

  // The first leaf the user set on a record (inherited workload-wide leaves
  // skipped), or the prefix itself with no leaf.
  template <typename R>
  std::pair<std::string, LeafRef> firstSetLeaf(const std::string& p, const R& r) const {
    firstSetWalk<R> walk{r, p, *this};
    R::Fields(walk);
    if (walk.hit) return {std::move(walk.hitPath), std::move(walk.hitLeaf)};
    return {p, nullptr};
  }

 private:
  bool isInherited(const void* leaf) const { return inherited_.count(leaf) != 0; }

  // Visitor handed to a record's Fields. It stops looking after its first hit, so the order in
  // which Fields names the members decides which leaf is blamed.
  template <typename R>
  struct firstSetWalk {
    firstSetWalk(const R& r, std::string p, const verifier& v) : rec(r), prefix(std::move(p)), self(v) {}

    const R& rec;
    std::string prefix;
    const verifier& self;
    bool hit = false;
    std::string hitPath;
    LeafRef hitLeaf;

    template <typename M, typename C>
    void Field(std::string_view name, M C::*member, unsigned = 0) {
      if (!hit) apply(name, rec.*member);
    }
    template <typename B>
    void Embedded() {
      if (hit) return;
      // The prefix is passed on unchanged, so members of an embedded record get paths as if they
      // were the outer record's own.
      firstSetWalk<B> inner{rec, prefix, self};
      B::Fields(inner);
      take(inner);
    }

   private:
    template <typename W>
    void take(W& inner) {
      if (!inner.hit) return;
      hit = true;
      hitPath = std::move(inner.hitPath);
      hitLeaf = std::move(inner.hitLeaf);
    }

    void leaf(const std::string& path, const LeafRef& l) {
      if (!l || self.isInherited(l.get())) return;
      hit = true;
      hitPath = path;
      hitLeaf = l;
    }

    // Picks the treatment by member type at compile time. Nested records and maps are walked by an
    // inner visitor with a longer prefix, as in "volume.x-logs" to
    // "volume.x-logs-replace.r-search". A member of an unknown kind fails the static_assert rather
    // than being passed over.
    template <typename M>
    void apply(std::string_view name, const M& value) {
      const std::string segment = prefix + "-" + lowerName(name);
      if constexpr (DefinitionLeaf<M>) {
        leaf(segment, value);
      } else if constexpr (DefinitionRecord<M>) {
        firstSetWalk<M> inner{value, segment, self};
        M::Fields(inner);
        take(inner);
      } else if constexpr (std::is_same_v<M, TextMap>) {
        // User fields carry no value object of their own to attribute.
      } else if constexpr (std::is_same_v<M, RegexpMap>) {
        for (const auto& [key, entry] : value) {
          leaf(segment + "." + key, entry);
          if (hit) return;
        }
      } else {
        static_assert(DefinitionRecordMap<M>, "unsupported definition field");
        using E = typename definition_detail::recordMapTraits<M>::record_type;
        for (const auto& [key, entry] : value) {
          firstSetWalk<E> inner{entry, segment + "." + key, self};
          E::Fields(inner);
          take(inner);
          if (hit) return;
        }
      }
    }
  };

  // The standard library has no hash for pairs. Collisions do no harm, since the set still
  // compares address and message in full.
  struct keyHash {
    size_t operator()(const std::pair<const void*, std::string>& k) const {
      return std::hash<const void*>()(k.first) ^ (std::hash<std::string>()(k.second) << 1);
    }
  };

  std::unordered_set<std::pair<const void*, std::string>, keyHash> seen_;
  std::unordered_set<const void*> inherited_;
  std::vector<Problem> problems_;
};

}  // namespace

std::vector<Problem> VerifyDefinition(const Definition& d, std::string_view group) {
  verifier v(d);

  if (!isTrue(d.Logs.Disabled)) {
    // Logs goes before the streams, so a leaf they inherited from it is reported under "logs".
    v.logs("logs", d.Logs);
    v.logs("stdout-logs", d.StdOut.Logs);
    v.sharedOnly("stdout-logs", d.StdOut.Logs);
    v.logs("stderr-logs", d.StdErr.Logs);
    v.sharedOnly("stderr-logs", d.StdErr.Logs);
  }

  // Volumes and endpoints belong to the pod: a container's definition only
  // inherited them.
  if (!group.empty()) return v.take();

  std::vector<std::string> names;
  names.reserve(d.Volume.size());
  for (const auto& [name, volume] : d.Volume) names.push_back(name);
  // Natural order puts v2 before v10, where plain string order would not. The position decides
  // which volume shadows which.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return core::natural::Compare(a, b) < 0; });
  for (size_t i = 0; i < names.size(); ++i) {
    const DefinitionApplicationLogs& volume = d.Volume.at(names[i]).Logs;
    if (isTrue(volume.Disabled)) continue;
    const std::string p = "volume." + names[i] + "-logs";
    v.volume(p, names[i], volume);
    // Only the names before this one are passed, so the first volume can never be reported as
    // shadowed.
    v.shadowed(p, names[i], volume, d, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(i)));
  }

  for (const auto& [name, endpoint] : d.Prometheus) {
    if (isTrue(endpoint.Disabled)) continue;
    v.prometheus("prometheus." + name, name, endpoint);
  }
  return v.take();
}

std::vector<Problem> Definition::Verify(std::string_view group) const { return VerifyDefinition(*this, group); }

}  // namespace quorvand::pipeline
