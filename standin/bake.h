// One run of the stand-in: command line in, exit status out.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "archives.h"

namespace preflight {

// The record every bake needs from the portal archive.
inline constexpr std::uint32_t REGION_RECORD_ID = 0x13000000;
inline constexpr std::string_view SIDECAR_NAME = "bake-source.sha256";
inline constexpr std::string_view BAKE_MODE = "zel-compat";

// Exit statuses, as --help documents them.
inline constexpr int EXIT_BAKED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_REFUSED = 3;

// "NAME\tSHA256\n" per archive in order, then region-did, bake-mode and producer
// lines; LF line ends. The digest is of the archive's bytes exactly as read.
std::string sidecar_text(std::span<const Archive> archives, std::uint32_t region_id);

// Runs the stand-in on `args` (without the program name), printing --help and
// --version on `out` and every diagnostic on `err`; returns the exit status.
int run_standin(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace preflight
