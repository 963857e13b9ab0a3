// Uses every helper of otrace.hpp under warnings stricter than the project's,
// so that a host building with them can include the header.
#include "otrace.hpp"

namespace otrace_test {

void StrictUse() {
  OTRACE_TIME_LIMIT(1.0);
  OTRACE_BREADCRUMB();
  const otrace::ScopeTimer guard("strict", 2.0);
  (void)guard.start();
}

}  // namespace otrace_test
