// The same host built as C++.
#include "helpers_host.c"
