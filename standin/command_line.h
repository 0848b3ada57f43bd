// The stand-in's command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace preflight {

// What --version prints, and the producer line of the sidecar.
inline constexpr std::string_view PRODUCER = "ridgecast-cli/0.1.0";

struct BakeOptions {
  std::filesystem::path dat_dir;
  // In the order given, each once.
  std::vector<std::uint16_t> landblocks;
  std::filesystem::path out;
};
struct ShowHelp {};
struct ShowVersion {};
// One line saying what is wrong.
struct UsageError {
  std::string message;
};

using Command = std::variant<BakeOptions, ShowHelp, ShowVersion, UsageError>;

// `args` without the program name. The three options may come in any order, each
// once, each followed by its value; --help and --version stop the parse.
Command parse_command_line(std::span<const std::string_view> args);

// "0xA9B4,0x0102": items of "0x" and four hexadecimal digits, either case;
// a repeated landblock is kept once. Returns the ids or what is wrong.
std::variant<std::vector<std::uint16_t>, std::string> parse_landblock_list(std::string_view list);

std::string help_text();

}  // namespace preflight
