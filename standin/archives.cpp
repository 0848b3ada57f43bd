#include "archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"
#include "unique_fd.h"

namespace preflight {

namespace {
// file_size is a 32-bit field, so no archive is longer than this.
constexpr std::uint64_t LONGEST_ARCHIVE = 0xFFFFFFFF;
}  // namespace

std::vector<std::uint8_t> read_archive_bytes(const std::filesystem::path& path) {
  const std::string& name = path.native();
  int fd;
  do {
    fd = ::open(name.c_str(),
                O_RDONLY | O_CLOEXEC |  // no program started from here may inherit it
                    O_NONBLOCK);        // a FIFO planted under the name must not block the open
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys("read archive", "open", name, errno);
  UniqueFd guard(fd);

  struct stat info {};
  if (::fstat(fd, &info) < 0) fail_sys("read archive", "fstat", name, errno);
  if (!S_ISREG(info.st_mode)) fail("read archive: " + name + ": not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > LONGEST_ARCHIVE) {
    fail("read archive: " + name + ": " + std::to_string(info.st_size) +
         " bytes, longer than any archive can be");
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t have = 0;
  for (;;) {
    // A file that grew since fstat is read on, up to the cap.
    if (have == bytes.size()) {
      if (bytes.size() > LONGEST_ARCHIVE) {
        fail("read archive: " + name + ": grew past the longest an archive can be");
      }
      bytes.resize(bytes.size() + std::size_t{64} * 1024);
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys("read archive", "read", name, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

Archive load_archive(const std::filesystem::path& dir, std::string_view name) {
  std::vector<std::uint8_t> bytes = read_archive_bytes(dir / name);
  DatParse parsed = parse_dat(bytes);
  if (auto* error = std::get_if<std::string>(&parsed)) fail(std::string(name) + ": " + *error);
  // The vector's buffer moves with it, so the chunks stay valid.
  auto records = std::move(std::get<std::vector<DatRecord>>(parsed));
  return Archive(std::string(name), std::move(bytes), std::move(records));
}

const DatRecord* find_record(const Archive& archive, std::uint32_t id) {
  for (const DatRecord& record : archive.records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace preflight
