// Writes the archives of both cases, as the cases write them, for timing the baker
// alone: DIR/accept holds the acceptance case's three, DIR/reject the rejection case's.
//
//   write_case_dats DIR
#include <cstdio>
#include <filesystem>

#include "case_fixtures.h"
#include "check.h"

int main(int argc, char** argv) {
  using namespace preflight;
  if (argc != 2) {
    std::fputs("usage: write_case_dats DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  try {
    std::filesystem::create_directories(dir / "accept");
    std::filesystem::create_directories(dir / "reject");
    write_archives(dir / "accept", acceptance_archives());
    write_archives(dir / "reject", rejection_archives());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_case_dats: %s\n", e.what());
    return 1;
  }
  return 0;
}
