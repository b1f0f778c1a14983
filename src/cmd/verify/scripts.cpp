// Block 19 of the report: for every enabled [input.script::<name>], the
// checks a scripted input makes before each run (root, command resolved
// inside it, account, trust rules on the executable), as this process's
// effective user, without running anything.
#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "pipeline/input/script/input.h"
#include "pipeline/input/script/trust.h"

namespace quorvand::cmd::verify {

void verifyReport::verifyScripts() {
  std::vector<std::pair<std::string, const configuration::InputScriptConfig*>> enabled;
  for (const auto& [name, s] : conf->InputScripts)
    if (s && !s->Disabled) enabled.emplace_back(name, s.get());
  if (enabled.empty()) return;
  out(" \n");
  out("  Scripted inputs:\n");
  namespace script = pipeline::input::script;
  for (const auto& [name, s] : enabled) {
    auto inspected = script::Inspect(s->Root, s->Command, s->User);
    std::string resolved;
    std::optional<script::Credential> account;
    if (inspected) {
      resolved = inspected->first;
      account = inspected->second;
      out("  + script({}): OK\n", name);
    } else {
      // What a refused or unprepared script would run and as whom, where
      // that can be told: the failure alone does not show which file or
      // account it is about.
      if (auto r = script::Resolve(s->Root, s->Command)) resolved = std::move(*r);
      if (!s->User.empty()) {
        if (auto c = script::LookupUser(s->Root, s->User)) account = std::move(*c);
      }
      out("  x script({}): FAILED\n", name);
    }
    out("    command = {}\n", s->Command);
    if (!s->Root.empty()) out("    root = {}\n", s->Root);
    if (!resolved.empty() && resolved != s->Command) out("    resolves to = {}\n", resolved);
    if (account) {
      out("    user = {} (uid {}, gid {}, home {})\n", s->User, account->uid, account->gid, account->home);
    } else if (s->User.empty()) {
      out("    user = quorvand's own\n");
    }
    if (inspected) continue;
    if (const auto* refused = core::As<script::RefusedError>(inspected.error())) {
      out("    err = refused: {}\n",
          script::Refused(refused->path, refused->mode, refused->uid, refused->reason).Message());
    } else {
      out("    err = {}\n", inspected.error().Message());
    }
  }
}

}  // namespace quorvand::cmd::verify
