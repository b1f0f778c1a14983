/*
 * Turns a command's arguments into typed values. Each defining method allocates a value the set
 * owns, registers a flag under its name and gives it a setter that writes through the pointer
 * handed back. Parse looks flags up by name and calls those setters, so definitions must come
 * first. A bad flag goes through fail, which prints the message and the usage and then exits or
 * returns the error. The common flags and the standard usage printer are built on the same public
 * methods.
 */
#include "internal/cliutil/flags.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text/text.h"

namespace quorvand::internal::cliutil {

const core::Error ErrHelp = core::Error::Sentinel("flag: help requested");

namespace {

// Moves the value to the heap and lets the list own it, so its address stays the same when the
// list grows.
template <typename T>
T* keep(std::vector<std::unique_ptr<void, void (*)(void*)>>& values, T v) {
  auto* p = new T(std::move(v));
  // The list holds void pointers of mixed types, so each entry carries a deleter that casts back
  // to its own T.
  values.emplace_back(p, [](void* q) { delete static_cast<T*>(q); });
  return p;
}

// An unset variable and one set to nothing both give an empty string.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

FlagSet::Flag& FlagSet::define(const std::string& name, std::string usage) {
  // A name defined twice is a programming error and ends the process, whatever the error handling
  // chosen.
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  // Taken before the pointer is moved into the map. The Flag itself stays where it is on the heap,
  // so the reference remains good for the caller to fill in.
  auto& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto* p = keep(values_, def);
  auto& f = define(name, std::move(usage));
  f.kind = "string";
  f.is_string = true;
  f.def_text = def;
  f.set = [p](const std::string& v) -> core::Result<void> {
    *p = v;
    return core::Ok();
  };
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto* p = keep(values_, def);
  auto& f = define(name, std::move(usage));
  f.is_bool = true;
  // An empty text makes the listing leave out "(default ...)", so a false default is not shown.
  // Int and Duration do the same for zero.
  f.def_text = def ? "true" : "";
  f.set = [p](const std::string& v) -> core::Result<void> {
    // The words strconv.ParseBool accepts.
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto* w : kTrue)
      if (v == w) return *p = true, core::Ok();
    for (auto* w : kFalse)
      if (v == w) return *p = false, core::Ok();
    return core::Fail("parse error");
  };
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto* p = keep(values_, def);
  auto& f = define(name, std::move(usage));
  f.kind = "int";
  f.def_text = def ? std::to_string(def) : "";
  f.set = [p](const std::string& v) -> core::Result<void> {
    // strtoll reads nothing from an empty string and leaves end at the terminator, which the check
    // below would take for a complete number.
    if (v.empty()) return core::Fail("parse error");
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
    long long n = std::strtoll(v.c_str(), &end, 0);
    if (*end != '\0') return core::Fail("parse error");
    if (errno == ERANGE) return core::Fail("value out of range");
    *p = n;
    return core::Ok();
  };
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            std::string usage) {
  auto* p = keep(values_, def);
  auto& f = define(name, std::move(usage));
  f.kind = "duration";
  f.def_text = def.count() ? core::text::FormatDuration(def) : "";
  f.set = [p](const std::string& v) -> core::Result<void> {
    auto d = core::text::ParseDuration(v);
    if (!d) return core::Fail("parse error");
    *p = *d;
    return core::Ok();
  };
  return p;
}

bool FlagSet::Changed(const std::string& name) const { return changed_.contains(name); }

// The one way out for bad flags: message first, then the custom usage or the default listing. With
// kExitOnError it does not return.
core::Result<void> FlagSet::fail(std::string message) {
  std::fprintf(out_, "%s\n", message.c_str());
  if (usage_) {
    usage_();
  } else {
    std::fprintf(out_, "Usage of %s:\n", name_.c_str());
    PrintDefaults();
  }
  if (handling_ == ErrorHandling::kExitOnError) std::exit(2);
  return core::Fail(std::move(message));
}

// Flags are applied as they are met, so after an error those before the bad one keep their new
// values, while the remaining arguments stay empty.
core::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary argument and ends the flags too.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        // Steps past "--" so that it is not among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // "---v" leaves "-v" after two hyphens and "-=1" leaves "=1"; neither is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". "-a=" counts as having a
    // value, an empty one, and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached after the look-up failed, so a command that defines h or help itself gets its own
      // flag.
      if (name == "h" || name == "help") {
        if (usage_) {
          usage_();
        } else {
          std::fprintf(out_, "Usage of %s:\n", name_.c_str());
          PrintDefaults();
        }
        if (handling_ == ErrorHandling::kExitOnError) std::exit(0);
        return core::Fail(ErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      if (!has_value) value = "true";
      if (auto r = f.set(value); !r)
        return fail(fmt::format("invalid boolean value {} for -{}: {}", core::text::Quote(value), name,
                                r.error().Message()));
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken even if it starts with a hyphen: "-s -v" sets s to "-v".
        value = args[++i];
      }
      if (auto r = f.set(value); !r)
        return fail(fmt::format("invalid value {} for flag -{}: {}", core::text::Quote(value), name,
                                r.error().Message()));
    }
    // Marked after the setter succeeded, so a rejected value does not count as given.
    changed_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return core::Ok();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f->kind.empty()) line += " " + f->kind;
    // One-letter flags without a kind fit on the first line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f->usage;
    if (!f->def_text.empty()) {
      // Quotes set a string default apart from the surrounding text.
      if (f->is_string) {
        line += " (default " + core::text::Quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    line += "\n";
    std::fputs(line.c_str(), out_);
  }
}

// The environment supplies defaults, not parsed values: Changed stays false for a flag set that
// way, and the command line overrides it.
CommonFlags RegisterCommon(FlagSet& fs) {
  CommonFlags c{};
  c.ConfFile = fs.String("conf", envOr("QUORVAND_CONF"), "Path to configuration file or directory");
  c.EnvOverride = fs.String("env-override", envOr("QUORVAND_ENV_OVERRIDE"),
                            "Prefix of environment variables to override configuration values");
  c.Environment = fs.String("environment", envOr("QUORVAND_ENVIRONMENT"),
                            "Runtime environment: kubernetes, openshift, docker, linux or macos");
  c.LogLevel = fs.String("log-level", envOr("QUORVAND_LOG_LEVEL"),
                         "Override log level: trace, debug, info, warn, error");
  return c;
}

std::function<void()> StdUsage(const FlagSet& fs, std::string command, std::string description) {
  // Holds the set by reference, so the set must outlive the printer. The output stream is asked
  // for at each call, so a later SetOutput still takes effect.
  return [&fs, command = std::move(command), description = std::move(description)] {
    std::FILE* out = fs.Output();
    std::fprintf(out, "Usage: quorvand %s [flags]\n", command.c_str());
    if (!description.empty()) std::fprintf(out, "  %s\n", description.c_str());
    if (fs.HasFlags()) {
      std::fputs("\nFlags:\n", out);
      fs.PrintDefaults();
    }
  };
}

}  // namespace quorvand::internal::cliutil
