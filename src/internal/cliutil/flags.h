// Command-line flag sets, following the convention every quorvand command
// uses: a flag is one or two hyphens and its name; its value follows after
// "=" or as the next argument; a boolean flag needs no value; parsing stops at
// the first argument that is not a flag (or after "--").
//
// A FlagSet is used by one thread: define flags, Parse, then read the values
// through the pointers handed out at definition (they stay valid as long as
// the FlagSet lives).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::internal::cliutil {

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error (and, for -h, ErrHelp)
  kExitOnError,      // Parse ends the process: 0 after -h/-help, 2 on bad flags
};

// Returned by Parse (kContinueOnError) when -h or -help was asked for and the
// command does not define them.
extern const core::Error ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition returns the place the parsed value is kept.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage);

  // Parses args (without the program and command names). On a bad flag the
  // message and the usage go to Output(); see ErrorHandling for what follows.
  core::Result<void> Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Changed(const std::string& name) const;

  const std::string& Name() const { return name_; }
  bool HasFlags() const { return !flags_.empty(); }
  // The usage operation: called on -h and on parse errors. Defaults to a line
  // "Usage of <name>:" and the listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Lists every flag in name order: "  -name kind\n    \tusage (default ...)".
  void PrintDefaults() const;
  std::FILE* Output() const { return out_; }
  void SetOutput(std::FILE* out) { out_ = out; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string kind;       // "string", "int", "duration"; empty for bool
    std::string def_text;   // default as written in the listing
    bool is_bool = false;
    bool is_string = false;
    std::function<core::Result<void>(const std::string&)> set;
  };
  Flag& define(const std::string& name, std::string usage);
  core::Result<void> fail(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<void, void (*)(void*)>> values_;
  std::map<std::string, bool> changed_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  std::FILE* out_ = stderr;
};

// The four flags that monitor, diag, verify and describe share. Pointers into
// the FlagSet they were registered on.
struct CommonFlags {
  std::string* ConfFile;
  std::string* EnvOverride;
  std::string* Environment;
  std::string* LogLevel;
};

// Registers conf, env-override, environment and log-level with their defaults
// taken from QUORVAND_CONF, QUORVAND_ENV_OVERRIDE, QUORVAND_ENVIRONMENT and
// QUORVAND_LOG_LEVEL (read now, once).
CommonFlags RegisterCommon(FlagSet& fs);

// The usage printer a command installs on its flag set: "Usage: quorvand
// <cmd> [flags]", the description, then "Flags:" and the listing when the set
// has flags.
std::function<void()> StdUsage(const FlagSet& fs, std::string command, std::string description);

}  // namespace quorvand::internal::cliutil
