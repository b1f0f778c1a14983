/*
 * Turns an INI fixture into a Configuration and runs the section checks on it. Check prefixes the
 * text, decodes it and passes the record to RunChecks, which stops at the first failure;
 * ExpectFirstProblem compares that message with a table row. The checks also modify the record, so
 * a later step works on what earlier ones filled in or respelled.
 */
#include "configuration/checks_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/ini/ini.h"
#include "core/ini/unmarshal.h"
#include "core/log/logger.h"

namespace quorvand::configuration::testing {

std::string WithGeneral(std::string_view text) {
  return "[general]\nenvironment = linux\nlogLevel = info\ndefaultOutput = devnull\n" + std::string(text);
}

// Runs no checks and adds no [general], so tests see the values as unmarshalled, before any
// default is filled in.
core::Result<Configuration> Decode(std::string_view text) {
  auto content = core::ini::Parse(text);
  if (!content) return core::Fail(content.error());
  Configuration c;
  if (auto r = core::ini::UnmarshalContent(*content, &c); !r) return core::Fail(r.error());
  return c;
}

core::Result<void> RunChecks(Configuration& c, bool printNotices) {
  // The steps below dereference General through g, so a record without it must be refused first.
  if (!c.General) return core::Fail("configuration has no [general] section");
  GeneralConfig& g = *c.General;
  if (auto r = g.validateLogLevels(); !r) return r;
  if (auto r = c.respellFieldNames(printNotices); !r) return r;
  if (auto r = c.finalizeMountStats(); !r) return r;
  if (auto r = g.validateFileInputMaxFiles(); !r) return r;
  if (c.InputContainerFiles)
    if (auto r = c.InputContainerFiles->validateLimits(); !r) return r;
  if (auto r = c.validateRepeat(); !r) return r;
  if (auto r = c.validateFold(); !r) return r;
  if (auto r = c.validatePatterns(); !r) return r;
  if (c.InputContainerFiles) c.InputContainerFiles->applyCompressedDefaults();
  if (auto r = g.finalizeDBCleanup(printNotices); !r) return r;
  if (auto r = g.validateEnvironment(); !r) return r;
  if (c.GeneralKubernetes) {
    if (auto r = c.GeneralKubernetes->ensureNodeName(); !r) return r;
    c.GeneralKubernetes->finalizeWatches(printNotices);
  }
  // Disabled skips only the intervals here; validateLimits above runs for a disabled section too.
  if (c.InputContainerFiles && !c.InputContainerFiles->Disabled)
    if (auto r = c.InputContainerFiles->finalizeIntervals(); !r) return r;
  if (auto r = c.finalizeInputFiles(printNotices); !r) return r;
  if (auto r = c.finalizeStatsInputs(printNotices); !r) return r;
  if (auto r = c.finalizeSystemdUnits(); !r) return r;
  if (auto r = c.finalizeScripts(printNotices); !r) return r;
  if (auto r = c.finalizeDockerAPI(printNotices); !r) return r;
  if (auto r = g.validateDefaultIndexType(); !r) return r;
  if (auto r = c.finalizeMacOS(); !r) return r;
  if (auto r = c.finalizeOutputs(printNotices); !r) return r;
  if (auto r = c.finalizeMetricsRouting(); !r) return r;
  if (auto r = g.validateFieldNames(); !r) return r;
  if (auto r = c.validatePipes(); !r) return r;
  if (c.PipeEventCount && !c.PipeEventCount->Disabled)
    if (auto r = c.PipeEventCount->finalize(); !r) return r;
  // From here on nothing can fail. A record that failed a check above therefore never gets these
  // defaults, and its empty Output keys stay empty.
  g.noticeAnnotationsSubdomain(printNotices);
  g.applyDefaults(printNotices);
  c.applyInputOutputDefaults();
  c.applyDefaultIndexType();
  return core::Ok();
}

std::optional<std::string> Check(std::string_view text, Configuration* out, bool printNotices) {
  auto c = Decode(WithGeneral(text));
  if (!c) return "decode: " + c.error().Message();
  auto r = RunChecks(*c, printNotices);
  // Stored before r is tested, so a caller can inspect the partly completed record after a failed
  // check. After a decoding error *out is left as it was.
  if (out != nullptr) *out = *c;
  if (!r) return r.error().Message();
  return std::nullopt;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

void ExpectFirstProblem(const CheckCase& c) {
  LogCapture quiet;
  auto err = Check(c.ini);
  if (c.error == nullptr) {
    EXPECT_EQ(err, std::nullopt);
  } else {
    // The placeholder makes a wrongly accepted fixture show up as a readable mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(err.value_or("<accepted>"), c.error);
  }
}

}  // namespace quorvand::configuration::testing
