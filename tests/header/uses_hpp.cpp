// Every helper of otrace.hpp as a host writes it. Compiled in every C++ mode:
// from C++17 on it must compile cleanly, with and without OTRACE_DISABLE;
// before C++17 it must stop at the header's one #error (checked with
// OTRACE_TEST_INCLUDE_ONLY, so that no use of a missing helper adds errors).
// otrace_crash.h comes first, so that its OTRACE_DISABLE macros meet the
// crash hook's declarations in otrace.hpp.
#include "otrace_crash.h"
#include "otrace.hpp"

#ifndef OTRACE_TEST_INCLUDE_ONLY

void uses_hpp();

void uses_hpp() {
  OTRACE_TIME_LIMIT(1.0);
  OTRACE_BREADCRUMB();
  OTRACE_HERE();
  OLogFunctionTracef("step %d", 2);
}
#endif
