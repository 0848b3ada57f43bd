#include "harness.h"

namespace preflight {
int test_main_static(const CaseDescriptor* const*, std::size_t, int, const char* const*) { return 101; }
}  // namespace preflight
