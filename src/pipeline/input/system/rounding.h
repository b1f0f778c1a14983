// The roundings of reported metric values, shared by the host inputs of
// every platform: a value kept to a fixed number of decimals, halves away
// from zero, NaN and infinities passing through unchanged. Pure functions.
//
//   round3(2.0005) == 2.001;  round5(-0.000005) == -0.00001
#pragma once

#include <cmath>

namespace quorvand::pipeline::input::system {

// x to three decimals.
inline double round3(double x) {
  if (!std::isfinite(x)) return x;
  return std::round(x * 1000) / 1000;
}

// x to five decimals.
inline double round5(double x) {
  if (!std::isfinite(x)) return x;
  return std::round(x * 100000) / 100000;
}

}  // namespace quorvand::pipeline::input::system
