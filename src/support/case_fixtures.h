// What each case hands the baker and what it then requires. The suite's cases and
// the fixtures tool both read it from here, so a reproduction by hand is the case's
// own run: the same archives, the same command line, the same texts.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"

namespace preflight {

// The case names, as the registry and the reports show them.
inline constexpr char ACCEPTS_CASE[] =
    "ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes";
inline constexpr char REJECTS_CASE[] = "ridgecast_preflight_rejects_modder_allocated_record_id";

// The one landblock both cases ask for, and what the baker names its output.
inline constexpr std::string_view LANDBLOCKS = "0xA9B4";
inline constexpr std::string_view JSONL_NAME = "0xA9B4.scenery.jsonl";
inline constexpr std::string_view SIDECAR_NAME = "bake-source.sha256";
// The most the acceptance case reads of a sidecar, 4 MiB. A correct one is six lines,
// a few hundred bytes, and one that listed thousands of archives would still stay far
// below; the bound keeps a sidecar that never ends (a file something still writes to,
// a sparse file of gigabytes) out of the suite's memory and its reports.
inline constexpr std::size_t MAX_SIDECAR_BYTES = std::size_t{4} << 20;

// One archive of a case: its file name in dat_dir and the records planted in it.
struct CaseArchive {
  std::string_view name;
  std::vector<ArchiveRecord> records;
};

// Each case's three archives, in the order the case writes them; the acceptance
// case also checks the sidecar's lines in this order.
std::vector<CaseArchive> rejection_archives();
std::vector<CaseArchive> acceptance_archives();

// Writes each archive to DAT_DIR/NAME with write_dat, in order.
void write_archives(const std::filesystem::path& dat_dir,
                    const std::vector<CaseArchive>& archives);

// The baker's arguments after its path: "--dat-dir DAT_DIR --landblocks 0xA9B4 --out
// OUT", the paths as their bytes, whatever their encoding.
std::vector<std::string> baker_arguments(const std::filesystem::path& dat_dir,
                                         const std::filesystem::path& out);

// The rejection case: texts the baker's diagnostics must contain, in check order.
inline constexpr std::string_view MODDER_TERM = "modder-allocated";
inline constexpr std::string_view MODDER_ID_TEXT = "0x01FF0001";

// The acceptance case: the sidecar line of one archive, "NAME\tDIGEST" ...
std::string sidecar_line(std::string_view archive, std::string_view digest);
// ... and the provenance texts the sidecar must contain after those, in check order.
inline constexpr std::array<std::string_view, 3> PROVENANCE_TEXTS = {
    "region-did\t0x13000000",
    "bake-mode\tzel-compat",
    "ridgecast-cli/0.1.0",
};

// `text` as the body of a double-quoted literal: backslash, double quote, TAB, line
// feed and carriage return escaped as \\, \", \t, \n, \r; everything else as it is.
std::string escaped_text(std::string_view text);

}  // namespace preflight
