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

// A link at the path, which whoever can write to the directory may have planted, is
// refused before anything is written through it or created where it points; the
// path to a file is the path itself. (A link to a device or a FIFO, as /dev/stdout
// is one, is followed: the table in report_file_test.)
TEST(ReportOpen, AppendsNeverThroughALinkAndSaysWhyAFileCannotBeOpened) {
  const TestDir dir;
  const fs::path victim = dir.write("victim", "keep me");
  const std::string refused = " is a symbolic link: the report is appended only to a file at the "
                              "path itself";
  for (const fs::path& target : {victim, dir.path / "nowhere", dir.path}) {
    SCOPED_TRACE(target);
    const fs::path link = dir.path / "summary.md";
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_EQ(failure_of([&] { open_appended(CONTEXT, link.native()); }),
              "summary report: " + link.native() + refused);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));

  EXPECT_EQ(failure_of([&] { open_appended(CONTEXT, dir.path.native()); }),
            "summary report: open " + dir.path.native() + ": Is a directory (os error 21, EISDIR)");
  EXPECT_EQ(failure_of([] { open_appended(CONTEXT, "/dev/null/summary.md"); }),
            "summary report: open /dev/null/summary.md: Not a directory (os error 20, ENOTDIR)");
}

}  // namespace
}  // namespace preflight
