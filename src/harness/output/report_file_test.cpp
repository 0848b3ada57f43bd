#include "report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "report_open.h"
#include "test_support.h"
#include "unique_fd.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DOCUMENT = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites/>\n";

// Every way of creating the file the document is written to: unnamed, and named as
// where the filesystem has no unnamed files.
constexpr bool UNNAMED[] = {true, false};

TEST(ReportFile, AStaleReportGoesAtStartAndTheNewOneAppearsWholeAtTheEnd) {
  for (bool unnamed : UNNAMED) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const TestDir dir;
    const fs::path path = dir.write("junit.xml", "<stale report of an earlier run/>");
    ReportFile report = start_report_file(path.native(), unnamed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    // A run killed now leaves nothing at the path; an unnamed file nothing beside it.
    if (unnamed) {
      EXPECT_TRUE(fs::is_empty(dir.path));
    }
    // Something that appears meanwhile is replaced, not kept, and not appended to.
    dir.write("junit.xml", "written by someone else while the run ran");

    put_report_in_place(report, DOCUMENT);
    EXPECT_EQ(read_text(path), DOCUMENT);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"junit.xml"});
  }
}

TEST(ReportFile, ARunThatEndsWithoutItsReportLeavesNothing) {
  for (bool unnamed : UNNAMED) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const TestDir dir;
    const fs::path path = dir.write("junit.xml", "stale");
    { const ReportFile report = start_report_file(path.native(), unnamed); }
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
}

// A link at the path is never removed or replaced: the document is written through
// it, and the file it leads to is replaced whole as a file at the path would be, by a
// relative link as by an absolute one.
TEST(ReportFile, WritesThroughALinkToAFileAndKeepsTheLink) {
  for (bool unnamed : UNNAMED) {
    for (const bool relative : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (relative ? ", relative" : ""));
      const TestDir dir;
      fs::create_directory(dir.path / "reports");
      const fs::path target = dir.write("reports/junit.xml", "<stale report of an earlier run/>");
      const fs::path link = dir.path / "junit.xml";
      fs::create_symlink(relative ? fs::path("reports/junit.xml") : target, link);
      ReportFile report = start_report_file(link.native(), unnamed);
      // The stale report goes at start, as at the path itself; the link stays.
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_FALSE(fs::exists(target));
      put_report_in_place(report, DOCUMENT);
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(read_text(target), DOCUMENT);
      EXPECT_EQ(names_in(dir.path / "reports"), std::set<std::string>{"junit.xml"});
    }
  }
  // A link that leads nowhere makes no file where it points, and stays.
  const TestDir dir;
  const fs::path dangling = dir.path / "junit.xml";
  fs::create_symlink(dir.path / "nowhere", dangling);
  EXPECT_EQ(failure_of([&] { start_report_file(dangling.native()); }),
            "junit report: stat " + dangling.native() + ": No such file or directory (os error 2, ENOENT)");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

// A link to the very file that is the suite's standard output (/dev/stdout when the
// console goes to a file): the document follows what the console wrote there, as in a
// pipe, and the file is neither replaced nor truncated. Both reports alike.
TEST(ReportFile, ALinkToStandardOutputsFileWritesThroughItsDescriptor) {
  const TestDir dir;
  const fs::path console = dir.write("console.txt", "");
  const fs::path link = dir.path / "stdout-link";
  fs::create_symlink(console, link);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(saved, 0);
  const int file = ::open(console.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  struct stat before {};
  ::stat(console.c_str(), &before);
  ASSERT_EQ(::write(STDOUT_FILENO, "console\n", 8), 8);
  ReportFile report = start_report_file(link.native());
  put_report_in_place(report, DOCUMENT);
  ASSERT_EQ(::write(STDOUT_FILENO, "more\n", 5), 5);
  const UniqueFd summary = open_appended("summary report", link.native());
  ASSERT_EQ(::write(summary.fd, "summary\n", 8), 8);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(read_text(console), "console\n" + std::string(DOCUMENT) + "more\nsummary\n");
  struct stat after {};
  ::stat(console.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(ReportFile, APathWithoutADirectoryIsInTheWorkingDirectory) {
  const TestDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  ReportFile report = start_report_file("junit.xml");
  put_report_in_place(report, DOCUMENT);
  fs::current_path(before);
  EXPECT_EQ(read_text(dir.path / "junit.xml"), DOCUMENT);
}

// Not files: nothing to replace, the document goes into them, and they stay.
TEST(ReportFile, WritesIntoADeviceAndLeavesIt) {
  ReportFile report = start_report_file("/dev/null");
  put_report_in_place(report, DOCUMENT);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  ReportFile full = start_report_file("/dev/full");
  EXPECT_EQ(failure_of([&] { put_report_in_place(full, DOCUMENT); }),
            "junit report: write /dev/full: No space left on device (os error 28, ENOSPC)");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A socket bound at `path`, as a server leaves one.
void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// The two reports at a path: the JUnit file, put in place whole, and the summary,
// appended to.
struct PathReport {
  const char* context;
  std::function<void(const std::string& path)> open_and_write;
};

const PathReport PATH_REPORTS[] = {
    {"junit report", [](const std::string& path) {
       ReportFile report = start_report_file(path);
       put_report_in_place(report, DOCUMENT);
     }},
    {"summary report", [](const std::string& path) {
       const UniqueFd file = open_appended("summary report", path);
       ASSERT_EQ(::write(file.fd, DOCUMENT.data(), DOCUMENT.size()),
                 static_cast<ssize_t>(DOCUMENT.size()));
     }},
};

// Neither a file nor a directory at the path: written into only when that can neither
// wait before the run (a FIFO no one reads) nor do harm (a disk); refused at start
// otherwise, and left as it was. Both reports alike. A row that waited would hang the
// test.
TEST(ReportFile, WhatIsNeitherAFileNorADirectoryIsWrittenIntoOrRefusedAtOnce) {
  struct Row {
    const char* name;
    // Makes the entry at the path; the descriptor of a reader it keeps open, or none.
    std::function<UniqueFd(const fs::path&)> make;
    // "{R}" for the report, "{P}" for the path; empty: the document is written into it
    std::string failure;
  };
  const auto fifo = [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; };
  const Row rows[] = {
      // O_NONBLOCK: the reader's open does not wait for a writer either.
      {"a FIFO with a reader", [&](const fs::path& p) {
         EXPECT_TRUE(fifo(p));
         return UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       }, ""},
      {"a FIFO no one reads", [&](const fs::path& p) { EXPECT_TRUE(fifo(p)); return UniqueFd(); },
       "{R}: {P} is a FIFO that no process has open for reading"},
      // As /dev/stdout leads to a pipe the shell made.
      {"a link to a FIFO no one reads", [&](const fs::path& p) {
         EXPECT_TRUE(fifo(p.native() + ".fifo"));
         fs::create_symlink(p.native() + ".fifo", p);
         return UniqueFd();
       }, "{R}: {P} is a FIFO that no process has open for reading"},
      // open() of one fails with ENXIO whatever listens on it.
      {"a socket", [](const fs::path& p) { bind_socket(p); return UniqueFd(); },
       "{R}: {P} is a socket: the report is written only to a file, a character "
       "device or a FIFO"},
      // Loop device 0's numbers; refused before any open, so none need exist. Where
      // nodes cannot be made (not root), a socket stands in.
      {"a block device", [](const fs::path& p) {
         if (::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) bind_socket(p);
         return UniqueFd();
       }, "{R}: {P} is a {KIND}: the report is written only to a file, a character "
          "device or a FIFO"},
      // As /dev/stdout leads to a terminal; the link stays, and so does its target.
      {"a link to a character device", [](const fs::path& p) {
         fs::create_symlink("/dev/null", p);
         return UniqueFd();
       }, ""},
  };
  for (const PathReport& report : PATH_REPORTS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(report.context) + ", " + row.name);
      const TestDir dir;
      const fs::path path = dir.path / "report";
      const UniqueFd reader = row.make(path);
      struct stat before {};
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
      std::string failure = row.failure;
      for (const auto& [token, value] :
           {std::pair<std::string, std::string>{"{R}", report.context},
            {"{P}", path.native()},
            {"{KIND}", S_ISBLK(before.st_mode) ? "block device" : "socket"}}) {
        if (const auto at = failure.find(token); at != std::string::npos) {
          failure.replace(at, token.size(), value);
        }
      }
      EXPECT_EQ(failure_of([&] { report.open_and_write(path.native()); }),
                failure.empty() ? "(no failure)" : failure);
      if (reader) {
        char buffer[256];
        const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), DOCUMENT);
      }
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "not left as it was";
    }
  }
}

TEST(ReportFile, SaysAtStartWhyNoReportCanBePutAtThePath) {
  for (bool unnamed : UNNAMED) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const TestDir dir;
    const std::string missing = (dir.path / "missing").native();
    const std::string failure = failure_of([&] { start_report_file(missing + "/junit.xml", unnamed); });
    const std::string no_such = ": No such file or directory (os error 2, ENOENT)";
    if (unnamed) {
      EXPECT_EQ(failure, "junit report: open " + missing + no_such);
    } else {
      // The named file's name ends in a random part.
      EXPECT_TRUE(failure.starts_with("junit report: open " + missing + "/.junit.xml.")) << failure;
      EXPECT_TRUE(failure.ends_with(no_such)) << failure;
    }

    // A directory at the path is not removed, and nothing is left beside it.
    fs::create_directory(dir.path / "a-directory");
    EXPECT_EQ(failure_of([&] { start_report_file((dir.path / "a-directory").native(), unnamed); }),
              "junit report: unlink " + (dir.path / "a-directory").native() +
                  ": Is a directory (os error 21, EISDIR)");
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"a-directory"});
  }
  EXPECT_EQ(failure_of([] { start_report_file("/dev/null/junit.xml"); }),
            "junit report: open /dev/null: Not a directory (os error 20, ENOTDIR)");
}

}  // namespace
}  // namespace preflight
