// The plain file-system steps of a case.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace preflight {

// The directory with any missing parents, mode 0777 less the umask; an existing
// directory is fine. Fails the case with "CONTEXT: mkdir PATH: ...".
void make_dirs(const std::filesystem::path& path, std::string_view context);

// The whole file as bytes; fails the case with "CONTEXT: CALL PATH: ...".
std::string read_file(const std::filesystem::path& path, std::string_view context);

// The whole of a file the baker left, which must be a regular file no larger than
// `max_bytes`; never opened in a way that can block, never read through a link.
// First opened O_PATH, which opens nothing for real (no device is woken, no FIFO
// waited on), to see what is there; only a regular file is then opened to read, with
// O_NONBLOCK so that a FIFO swapped in meanwhile cannot stop the open either. Fails the
// case with "CONTEXT: PATH is a FIFO, not a regular file" (a socket, a character
// device, a block device likewise), "CONTEXT: PATH is a symbolic link to TARGET, not a
// regular file: links the baker leaves are not followed", "CONTEXT: PATH is larger
// than MAX bytes, the most that is read of it", or "CONTEXT: CALL PATH: ..." for a
// failed call. A directory fails as a read of one always has: "CONTEXT: read PATH: Is
// a directory (os error 21, EISDIR)".
std::string read_regular_file(const std::filesystem::path& path, std::string_view context,
                              std::size_t max_bytes);

// Whether a metadata query that follows links succeeds; any error counts as absence.
bool path_exists(const std::filesystem::path& path);

// The path as text for a message: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace preflight
