/*
 * Turns the argument list into one Command and holds the help text. parse_command_line first
 * collects the raw option values, then checks that all three are present, and only then has
 * parse_landblock_list read the ids. Errors are returned as values, either a UsageError or a
 * string that becomes one, so the caller decides where to print them.
 */
#include "command_line.h"

#include <algorithm>
#include <optional>

namespace preflight {

namespace {

// Accepts exactly six characters, with a lowercase x in the prefix. For "0xA9B4" value grows as
// 0xA, 0xA9, 0xA9B, 0xA9B4.
std::optional<std::uint16_t> parse_landblock(std::string_view item) {
  if (item.size() != 6 || item.substr(0, 2) != "0x") return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : item.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // The length check allows just four digits of four bits each, so the cast back to 16 bits
    // loses nothing.
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

}  // namespace

std::variant<std::vector<std::uint16_t>, std::string> parse_landblock_list(std::string_view list) {
  std::vector<std::uint16_t> landblocks;
  for (;;) {
    const std::size_t comma = list.find(',');
    // Without a comma, comma is npos and substr takes the whole rest.
    const std::string_view item = list.substr(0, comma);
    const auto landblock = parse_landblock(item);
    if (!landblock) {
      return "--landblocks: `" + std::string(item) +
             "` is not a landblock id (0x and four hexadecimal digits)";
    }
    // Keeps the first occurrence, so the order given survives and bake does not stage the same
    // scenery file twice.
    if (std::find(landblocks.begin(), landblocks.end(), *landblock) == landblocks.end()) {
      landblocks.push_back(*landblock);
    }
    // Tested after the item is handled, so "0xA9B4," goes round once more with an empty item and
    // is refused; an empty list fails the same way.
    if (comma == std::string_view::npos) return landblocks;
    list.remove_prefix(comma + 1);
  }
}

Command parse_command_line(std::span<const std::string_view> args) {
  std::optional<std::string_view> dat_dir, landblocks, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Takes effect on being reached: missing options no longer matter, but an error in an earlier
    // argument has already been returned.
    if (arg == "--help") return ShowHelp{};
    if (arg == "--version") return ShowVersion{};
    std::optional<std::string_view>* slot = arg == "--dat-dir"      ? &dat_dir
                                            : arg == "--landblocks" ? &landblocks
                                            : arg == "--out"        ? &out
                                                                    : nullptr;
    if (slot == nullptr) return UsageError{"unknown argument `" + std::string(arg) + "`"};
    if (*slot) return UsageError{std::string(arg) + " given twice"};
    // Whatever follows an option is its value, even if it looks like an option: "--out --help"
    // sets out to "--help".
    if (i + 1 == args.size() || args[i + 1].empty()) {
      return UsageError{std::string(arg) + " needs a value"};
    }
    *slot = args[++i];
  }
  // The first missing option in this fixed order is reported, whatever the order on the command
  // line.
  for (const auto& [name, value] :
       {std::pair{"--dat-dir", dat_dir}, std::pair{"--landblocks", landblocks},
        std::pair{"--out", out}}) {
    if (!value) return UsageError{std::string("missing ") + name};
  }
  auto parsed = parse_landblock_list(*landblocks);
  if (auto* error = std::get_if<std::string>(&parsed)) return UsageError{std::move(*error)};
  return BakeOptions{std::filesystem::path(*dat_dir),
                     std::move(std::get<std::vector<std::uint16_t>>(parsed)),
                     std::filesystem::path(*out)};
}

// The version string and exit statuses are written out here, so they must be kept in step with
// PRODUCER and the EXIT_ constants.
std::string help_text() {
  return R"(Usage: ridgecast-standin --dat-dir DIR --landblocks LIST --out DIR
       ridgecast-standin --help | --version

The project's own stand-in scenery baker. It reads client_portal.dat,
client_cell_1.dat and client_local_English.dat whole from --dat-dir, checks
every record of all three, then bakes the landblocks of LIST into --out.

Options, in any order:
  --dat-dir DIR       directory holding the three archives
  --landblocks LIST   comma-separated landblock ids, each 0x and four
                      hexadecimal digits, e.g. 0xA9B4,0x0102
  --out DIR           existing directory that receives the outputs
  --help              print this text and exit
  --version           print ridgecast-cli/0.1.0 and exit

Pre-flight: a record id whose bits 16 to 23 are all ones (0x..FF....) is
modder-allocated. Any such record in client_portal.dat or
client_local_English.dat stops the run before anything is baked, and each one
is reported on standard error with its archive and id (0x01FF0001).
client_cell_1.dat is exempt: its ids are landblock-keyed (0xLLLLFFFF).

Outputs: client_portal.dat must hold the region record 0x13000000. Each
landblock LLLL is baked from record 0xLLLLFFFF of client_cell_1.dat into
OUT/0xLLLL.scenery.jsonl, one JSON line per vertex of its 9x9 grid. Last,
OUT/bake-source.sha256 lists the SHA-256 of each archive as read and the
bake's provenance. Files appear only when the whole run succeeds.

Exit status:
  0  baked: every output and the sidecar are in place
  1  an archive is missing, unreadable or malformed, a record is missing,
     or an output could not be written
  2  usage error
  3  pre-flight refused one or more modder-allocated records
)";
}

}  // namespace preflight
