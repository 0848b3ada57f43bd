// SHA-256 digests as 64 lower-case hexadecimal characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace preflight {

std::string sha256_hex(std::string_view bytes);

// Reads the whole file and digests it; fails the case with "read for hash: ...".
std::string sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace preflight
