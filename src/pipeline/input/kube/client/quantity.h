// ParseKubeValue: Kubernetes resource quantities ("500m", "2Gi", "1.5e2")
// as numbers, CPU in cores and memory in bytes.
//
//   double cpu = client::ParseKubeValue("250m").value_or(0);   // 0.25
//
// The shape is a decimal number without sign or blanks, optionally followed
// by "m" (thousandths), a decimal suffix (k/K, M, G/g, T/t, P/p, E: powers
// of 1000), a binary suffix (Ki, Mi, Gi, Ti, Pi, Ei and their lower-case
// forms but "ei": powers of 1024) or a decimal exponent ("e3"). The empty
// text is 0. Every failure is counted in the "parser_error" family under
// its reason (regex_mismatch, mantissa_float, exponent_int, binary_suffix,
// decimal_suffix) and comes back as an error; its value is 0. Safe from any
// thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::input::kube::client {

core::Result<double> ParseKubeValue(std::string_view value);

// The count of failures of one reason so far (tests and diagnostics).
int64_t parserErrors(std::string_view reason);

}  // namespace quorvand::pipeline::input::kube::client
