#pragma once

// The one setting for how long the C++ tests may wait for a state before it counts as never:
// every bound they pass is multiplied by KAVO_TEST_WAIT_SCALE from the environment (default 1).
// A bound is only reached by a failing test; a slower machine stretches them all here.

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace kavo::testing {

inline double wait_scale() {
  static const double scale = [] {
    const char* text = std::getenv("KAVO_TEST_WAIT_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0)) {
      std::cerr << "KAVO_TEST_WAIT_SCALE must be a positive number, not \"" << text << "\"\n";
      std::exit(2);
    }
    return value;
  }();
  return scale;
}

// `bound` stretched by the wait scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(bound) * wait_scale());
}

}  // namespace kavo::testing
