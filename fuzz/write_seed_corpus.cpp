// Writes the fuzzer's seeds into DIR: archives as the suite's own writer makes them,
// the cases' three records and payloads around the block boundaries.
//
//   write_seed_corpus DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive.h"
#include "fixtures.h"

int main(int argc, char** argv) {
  using namespace preflight;
  if (argc != 2) {
    std::fputs("usage: write_seed_corpus DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Ids out of the cases' fixtures; the sizes take one, two and three blocks, exactly
  // full or one byte over.
  const std::pair<std::string, std::vector<ArchiveRecord>> seeds[] = {
      {"seed-empty", {}},
      {"seed-modder", {{MODDER_ID, modder_payload()}}},
      {"seed-region", {{REGION_ID, region_payload()}}},
      {"seed-landblock", {{LANDBLOCK_ID, landblock_payload()}}},
      {"seed-payload-0", {{REGION_ID, {}}}},
      {"seed-payload-1020", {{REGION_ID, std::vector<std::uint8_t>(1020, 0xA5)}}},
      {"seed-payload-2041", {{LANDBLOCK_ID, std::vector<std::uint8_t>(2041, 0x5A)}}},
  };
  for (const auto& [name, records] : seeds) {
    const std::vector<std::uint8_t> image = dat_image(records);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "write_seed_corpus: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
