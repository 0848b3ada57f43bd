// Writes the archives of both cases, as the cases write them, for timing the baker
// alone: DIR/accept holds the acceptance case's three, DIR/reject the rejection case's.
//
//   write_case_dats DIR
#include <cstdio>
#include <filesystem>

#include "archive.h"
#include "check.h"
#include "fixtures.h"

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
    write_dat(dir / "accept/client_portal.dat", {{REGION_ID, region_payload()}});
    write_dat(dir / "accept/client_cell_1.dat", {{LANDBLOCK_ID, landblock_payload()}});
    write_dat(dir / "accept/client_local_English.dat", {});
    write_dat(dir / "reject/client_portal.dat", {{MODDER_ID, modder_payload()}});
    write_dat(dir / "reject/client_cell_1.dat", {});
    write_dat(dir / "reject/client_local_English.dat", {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_case_dats: %s\n", e.what());
    return 1;
  }
  return 0;
}
