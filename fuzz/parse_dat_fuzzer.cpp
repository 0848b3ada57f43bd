// libFuzzer entry for the stand-in's archive reader: any input, any promise broken
// (see parse_dat_oracle.h) or any sanitizer report is a finding.
#include <cstdio>
#include <cstdlib>

#include "parse_dat_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto broken = preflight::parse_dat_violation({data, size})) {
    std::fprintf(stderr, "parse_dat broke a promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
