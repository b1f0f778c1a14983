// The generation patterns: regular expressions over full paths that tell a
// container log's generations from the other files of its directory.
//
//   cfg.Pattern = rotated::DockerJSONLogPattern(dir + "/" + id + "-json.log");
//   cfg.Pattern = rotated::KubeletLogPattern("/var/log/pods/ns_pod_uid/app");
//   cfg.CompressedPattern = rotated::KubeletCompressedLogPattern("/var/log/pods/ns_pod_uid/app");
//
// Each is "^", the argument with every metacharacter quoted (so it matches
// only itself), and a fixed suffix. Pure functions; the results are
// immutable and safe to share.
#pragma once

#include <string_view>

#include "core/regexpx/regexpx.h"

namespace quorvand::pipeline::input::file::rotated {

// dir/n.log (the live files of every run) and dir/n.log.<digits>-<digits>
// (rotated generations).
core::regexpx::Regexp KubeletLogPattern(std::string_view dir);
// dir/n.log.<digits>-<digits>.gz.
core::regexpx::Regexp KubeletCompressedLogPattern(std::string_view dir);
// path.<digits>, and path-<digits, dots and dashes>.
core::regexpx::Regexp DockerJSONLogPattern(std::string_view path);

}  // namespace quorvand::pipeline::input::file::rotated
