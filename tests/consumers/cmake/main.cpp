// Uses the installed otrace.hpp and the library behind it.
#include <otrace.hpp>

#include <cstdio>

static void work() {
  OTRACE_TIME_LIMIT(1e9);
  OTRACE_BREADCRUMB();
}

int main() {
  std::printf("otrace %s\n", OTRACE_VERSION_STRING);
  OClearErrorLog();
  work();
  OErrr("consumer %d", OTRACE_VERSION_MAJOR);
  return 0;
}
