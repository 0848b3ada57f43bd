// The three archives the stand-in reads, each read whole and parsed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dat_reader.h"

namespace preflight {

inline constexpr std::string_view PORTAL_ARCHIVE = "client_portal.dat";
// Its ids are landblock-keyed (0xLLLLFFFF), so the modder rule does not apply to it.
inline constexpr std::string_view CELL_ARCHIVE = "client_cell_1.dat";
inline constexpr std::string_view LOCAL_ARCHIVE = "client_local_English.dat";
// In the order the stand-in reads them and lists them in the sidecar.
inline constexpr std::array<std::string_view, 3> ARCHIVE_NAMES = {PORTAL_ARCHIVE, CELL_ARCHIVE,
                                                                  LOCAL_ARCHIVE};

// An archive's bytes exactly as read and its records, whose payload chunks point
// into those bytes: moving an Archive keeps them valid, copying would not.
struct Archive {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<DatRecord> records;

  Archive(std::string n, std::vector<std::uint8_t> b, std::vector<DatRecord> r)
      : name(std::move(n)), bytes(std::move(b)), records(std::move(r)) {}
  Archive(Archive&&) = default;
  Archive& operator=(Archive&&) = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
};

// Reads `path` whole. It must be a regular file no longer than a 32-bit file_size
// allows; a FIFO or device would otherwise block or never end. Throws CheckFailure
// "read archive: CALL PATH: ..." naming the file.
std::vector<std::uint8_t> read_archive_bytes(const std::filesystem::path& path);

// Reads and parses dir/NAME; a file the reader refuses throws CheckFailure
// "NAME: WHAT IS WRONG".
Archive load_archive(const std::filesystem::path& dir, std::string_view name);

// The first record with `id`, or null.
const DatRecord* find_record(const Archive& archive, std::uint32_t id);

}  // namespace preflight
