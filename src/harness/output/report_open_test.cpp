#include "report_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "test_support.h"
#include "unique_fd.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "summary report";

void append(const fs::path& path, std::string_view text) {
  const UniqueFd file = open_appended(CONTEXT, path.native());
  ASSERT_EQ(::write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Other steps of a CI job write to the same file, before the run and while it runs.
TEST(ReportOpen, AppendsToAFileOrCreatesItAndNeverTruncates) {
  const TestDir dir;
  append(dir.path / "new.md", "# run\n");
  EXPECT_EQ(read_text(dir.path / "new.md"), "# run\n");

  const fs::path shared = dir.write("summary.md", "# an earlier step\n");
  const UniqueFd file = open_appended(CONTEXT, shared.native());
  std::ofstream(shared, std::ios::app) << "# a step meanwhile\n";
  ASSERT_EQ(::write(file.fd, "# run\n", 6), 6);
  EXPECT_EQ(read_text(shared), "# an earlier step\n# a step meanwhile\n# run\n");
}

// A link at the path is never replaced or removed: a link to a file is appended
// through; one that leads nowhere creates nothing where it points; one to a directory
// is refused as the directory is. (A link to a device or a FIFO, as /dev/stdout is
// one, is written into: the table in report_file_test.)
TEST(ReportOpen, AppendsThroughALinkToAFileAndSaysWhyAFileCannotBeOpened) {
  const TestDir dir;
  const fs::path shared = dir.write("shared.md", "# an earlier step\n");
  const fs::path link = dir.path / "summary.md";
  fs::create_symlink("shared.md", link);
  append(link, "# run\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(shared), "# an earlier step\n# run\n");

  const fs::path dangling = dir.path / "dangling.md";
  fs::create_symlink(dir.path / "nowhere", dangling);
  EXPECT_EQ(failure_of([&] { open_appended(CONTEXT, dangling.native()); }),
            "summary report: stat " + dangling.native() +
                ": No such file or directory (os error 2, ENOENT)");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
  const fs::path to_dir = dir.path / "to-dir.md";
  fs::create_symlink(dir.path, to_dir);
  EXPECT_EQ(failure_of([&] { open_appended(CONTEXT, to_dir.native()); }),
            "summary report: open " + to_dir.native() + ": Is a directory (os error 21, EISDIR)");

  EXPECT_EQ(failure_of([&] { open_appended(CONTEXT, dir.path.native()); }),
            "summary report: open " + dir.path.native() + ": Is a directory (os error 21, EISDIR)");
  EXPECT_EQ(failure_of([] { open_appended(CONTEXT, "/dev/null/summary.md"); }),
            "summary report: open /dev/null/summary.md: Not a directory (os error 20, ENOTDIR)");
}

}  // namespace
}  // namespace preflight
