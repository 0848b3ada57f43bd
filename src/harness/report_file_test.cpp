#include "report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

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

// A link at the path is replaced as a file would be; its target is not written to.
TEST(ReportFile, ReplacesALinkAtThePathNotItsTarget) {
  for (bool unnamed : UNNAMED) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const TestDir dir;
    const fs::path victim = dir.write("victim", "keep me");
    fs::create_symlink(victim, dir.path / "junit.xml");
    ReportFile report = start_report_file((dir.path / "junit.xml").native(), unnamed);
    put_report_in_place(report, DOCUMENT);
    EXPECT_FALSE(fs::is_symlink(dir.path / "junit.xml"));
    EXPECT_EQ(read_text(dir.path / "junit.xml"), DOCUMENT);
    EXPECT_EQ(read_text(victim), "keep me");
  }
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
