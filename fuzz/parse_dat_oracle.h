// What parse_dat promises about any input at all, checked for the fuzzer and for the
// replay of its saved corpus.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace preflight {

// Parses `bytes` as they are, then a copy whose header fields and directory chain
// are made valid, so that mutations reach the entries and payload chains instead of
// dying at the magic. Returns what broke the first promise that did not hold:
// an error must be one non-empty line; a record's chunks must lie inside the input,
// each in a data block of its own, as many as data_size needs and adding up to it,
// the blocks chained in the chunks' order with the last one ending the chain;
// at most DAT_MAX_ENTRIES records. Nothing when every promise held.
std::optional<std::string> parse_dat_violation(std::span<const std::uint8_t> bytes);

// `bytes` with magic, block_size, file_size, directory_offset and the directory chain
// set to what a reader accepts, as far as the input is long enough to hold them.
std::vector<std::uint8_t> with_valid_header(std::span<const std::uint8_t> bytes);

}  // namespace preflight
