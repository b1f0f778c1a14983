// Small name helpers shared by the output packages.
#pragma once

#include <string>
#include <string_view>

namespace quorvand::pipeline::output {

// The name with ASCII letters in lower case: output names match case-free.
std::string lowerName(std::string_view name);

// True when the name begins with kUserOutputPrefix ("splunk::user/").
bool hasUserOutputPrefix(std::string_view name);

}  // namespace quorvand::pipeline::output
