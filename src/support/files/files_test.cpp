#include "files.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// A bound small enough to cross in a test.
constexpr std::size_t MAX = 16;

// A socket bound at `path`, left behind as a baker's server would leave it.
void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

TEST(ReadRegularFile, ReadsOnlyARegularFileWithinTheBoundAndNeverBlocks) {
  // Each row leaves something at "entry" (or names a path of its own), then says what
  // is read, or how the read fails with {P} for the path. A row that blocked would hang
  // the test: that is the fault these catch.
  struct Row {
    const char* name;
    std::function<void(const TestDir&, const fs::path&)> prepare;
    std::string content;  // what is read, when `failure` is empty
    std::string failure;
    fs::path path = {};   // empty: the directory's "entry"
  };
  const std::string big(MAX, 'x');
  const Row rows[] = {
      {"a regular file", [](const TestDir& d, const fs::path&) { d.write("entry", "a\tb\n"); },
       "a\tb\n", ""},
      {"an empty file", [](const TestDir& d, const fs::path&) { d.write("entry", ""); }, "", ""},
      {"exactly at the bound", [&](const TestDir& d, const fs::path&) { d.write("entry", big); },
       big, ""},
      {"one byte past the bound", [&](const TestDir& d, const fs::path&) { d.write("entry", big + "y"); },
       "", "ctx: {P} is larger than 16 bytes, the most that is read of it"},
      // Refused by its size, not read: a gigabyte of zeros costs nothing here.
      {"a sparse gigabyte", [](const TestDir& d, const fs::path&) { fs::resize_file(d.write("entry", ""), 1u << 30); },
       "", "ctx: {P} is larger than 16 bytes, the most that is read of it"},
      // Its size says 0, so only the reads find it longer than the bound.
      {"a file that holds more than its size says", nullptr, "",
       "ctx: /proc/self/maps is larger than 16 bytes, the most that is read of it", "/proc/self/maps"},
      // No writer: an open for reading would wait for one for ever.
      {"a FIFO", [](const TestDir&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "", "ctx: {P} is a FIFO, not a regular file"},
      {"a socket", [](const TestDir&, const fs::path& p) { bind_socket(p); }, "",
       "ctx: {P} is a socket, not a regular file"},
      {"a character device", nullptr, "", "ctx: /dev/null is a character device, not a regular file",
       "/dev/null"},
      // A read through it would never end.
      {"a link to /dev/zero", [](const TestDir&, const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "", "ctx: {P} is a symbolic link to /dev/zero, not a regular file: links the baker leaves are not followed"},
      // What it points to may be a secret of the machine, which a message would quote.
      {"a link to a regular file", [](const TestDir& d, const fs::path& p) {
         fs::create_symlink(d.write("secret", "x"), p);
       }, "", "ctx: {P} is a symbolic link to {D}/secret, not a regular file: links the baker leaves are not followed"},
      {"a dangling link", [](const TestDir&, const fs::path& p) { fs::create_symlink("nowhere", p); },
       "", "ctx: {P} is a symbolic link to nowhere, not a regular file: links the baker leaves are not followed"},
      // As a read of one has always failed.
      {"a directory", [](const TestDir&, const fs::path& p) { fs::create_directory(p); }, "",
       "ctx: read {P}: Is a directory (os error 21, EISDIR)"},
      {"nothing there", [](const TestDir&, const fs::path&) {}, "",
       "ctx: open {P}: No such file or directory (os error 2, ENOENT)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    const fs::path path = row.path.empty() ? dir.path / "entry" : row.path;
    if (row.prepare) row.prepare(dir, path);
    std::string failure = row.failure;
    for (const auto& [token, value] : {std::pair{"{P}", path.native()}, std::pair{"{D}", dir.path.native()}}) {
      for (auto at = failure.find(token); at != std::string::npos; at = failure.find(token)) {
        failure.replace(at, std::strlen(token), value);
      }
    }
    std::string content;
    EXPECT_EQ(failure_of([&] { content = read_regular_file(path, "ctx", MAX); }),
              failure.empty() ? "(no failure)" : failure);
    EXPECT_EQ(content, row.content);
  }
}

}  // namespace
}  // namespace preflight
