/*
 * Builds the archives, arguments and texts of both cases as plain values; only write_archives
 * leads to files, handing each archive's records to write_dat.
 */
#include "case_fixtures.h"

#include "fixtures.h"

namespace preflight {

// The portal archive holds the only planted record; the other two are still listed, with no
// records, so that write_archives makes them too.
std::vector<CaseArchive> rejection_archives() {
  return {
      {"client_portal.dat", {{MODDER_ID, modder_payload()}}},
      {"client_cell_1.dat", {}},
      {"client_local_English.dat", {}},
  };
}

std::vector<CaseArchive> acceptance_archives() {
  return {
      {"client_portal.dat", {{REGION_ID, region_payload()}}},
      {"client_cell_1.dat", {{LANDBLOCK_ID, landblock_payload()}}},
      {"client_local_English.dat", {}},
  };
}

void write_archives(const std::filesystem::path& dat_dir,
                    const std::vector<CaseArchive>& archives) {
  for (const CaseArchive& archive : archives) write_dat(dat_dir / archive.name, archive.records);
}

std::vector<std::string> baker_arguments(const std::filesystem::path& dat_dir,
                                         const std::filesystem::path& out) {
  // A string_view converts to std::string only explicitly, hence the cast; native() gives a path's
  // bytes without quoting.
  return {"--dat-dir", dat_dir.native(), "--landblocks", std::string(LANDBLOCKS), "--out",
          out.native()};
}

std::string sidecar_line(std::string_view archive, std::string_view digest) {
  std::string line(archive);
  line += '\t';
  line += digest;
  return line;
}

// Looks at each input byte once, so a backslash it adds is never escaped again: the three bytes a,
// TAB, b become four. Bytes of multi-byte UTF-8 characters match no case and pass through.
std::string escaped_text(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace preflight
