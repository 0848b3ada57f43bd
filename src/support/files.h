// The plain file-system steps of a case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace preflight {

// The directory with any missing parents, mode 0777 less the umask; an existing
// directory is fine. Fails the case with "CONTEXT: mkdir PATH: ...".
void make_dirs(const std::filesystem::path& path, std::string_view context);

// The whole file as bytes; fails the case with "CONTEXT: CALL PATH: ...".
std::string read_file(const std::filesystem::path& path, std::string_view context);

// Whether a metadata query that follows links succeeds; any error counts as absence.
bool path_exists(const std::filesystem::path& path);

// The path as text for a message: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace preflight
