#include "report_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "check.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// Two reports that would land in one file are refused, as is a report in the folder
// the evidence fills; streams (a device, the suite's own output) take each in turn.
TEST(ReportPaths, ReportsThatWouldLoseEachOtherOrTheEvidenceAreRefused) {
  const TestDir dir;
  const std::string d = dir.path.native();
  const fs::path file = dir.write("report", "an earlier run");
  ASSERT_EQ(::symlink("report", (dir.path / "link").c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), (dir.path / "hard").c_str()), 0);
  ASSERT_EQ(::symlink(d.c_str(), (dir.path / "evidence-link").c_str()), 0);
  struct Row {
    const char* name;
    std::optional<std::string> junit;
    std::optional<std::string> summary;
    std::optional<std::string> artifacts;
    std::string error;  // "" for none
  };
  const Row rows[] = {
      {"one path", d + "/r.xml", d + "/./r.xml", {}, "--junit " + d + "/r.xml and --summary " + d + "/./r.xml lead to one file: each report needs a file of its own"},
      {"a link to the other", d + "/report", d + "/link", {}, "--junit " + d + "/report and --summary " + d + "/link lead to one file: each report needs a file of its own"},
      {"a hard link", d + "/report", d + "/hard", {}, "--junit " + d + "/report and --summary " + d + "/hard lead to one file: each report needs a file of its own"},
      {"two files", d + "/j.xml", d + "/s.md", d + "/evidence", ""},
      {"a device both write into", "/dev/null", "/dev/null", {}, ""},
      {"inside the evidence", d + "/evidence/j.xml", {}, d + "/evidence", "--junit " + d + "/evidence/j.xml lies inside the --artifacts folder " + d + "/evidence, which the cases' evidence fills: put the report beside it"},
      {"the evidence through a link", {}, d + "/s.md", d + "/evidence-link", "--summary " + d + "/s.md lies inside the --artifacts folder " + d + "/evidence-link, which the cases' evidence fills: put the report beside it"},
      {"beside the evidence", d + "/evidence.xml", {}, d + "/evidence", ""},
  };
  for (const Row& row : rows) {
    const auto conflict = report_paths_conflict(row.junit, row.summary, row.artifacts);
    EXPECT_EQ(conflict.value_or(""), row.error) << row.name;
  }
}

// Missing levels above a report are made, as --artifacts makes its folder; an existing
// parent, whatever it is, is the open's to judge.
TEST(ReportPaths, MissingParentsAreMade) {
  const TestDir dir;
  make_report_parents("junit report", (dir.path / "reports" / "ci" / "j.xml").native());
  EXPECT_TRUE(fs::is_directory(dir.path / "reports" / "ci"));
  EXPECT_FALSE(fs::exists(dir.path / "reports" / "ci" / "j.xml"));
  const fs::path file = dir.write("file", "");
  make_report_parents("junit report", (file / "j.xml").native());
  EXPECT_TRUE(fs::is_regular_file(file));
  make_report_parents("junit report", "j.xml");  // the working directory's
  // A level that cannot be made names its call and path (proc makes none, for any user).
  try {
    make_report_parents("summary report", "/proc/no-such-entry/s.md");
    ADD_FAILURE() << "made a level in /proc";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(e.message(), "summary report: mkdir /proc/no-such-entry: No such file or directory (os error 2, ENOENT)");
  }
}

}  // namespace
}  // namespace preflight
