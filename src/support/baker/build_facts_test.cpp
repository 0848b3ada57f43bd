#include "build_facts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

TEST(BuildFacts, SaysWhetherTheBakerCanBeStartedNow) {
  const TestDir dir;
  dir.write("baker", "#!/bin/sh\n", 0755);
  dir.write("not-executable", "#!/bin/sh\n", 0644);
  fs::create_directory(dir.path / "a-directory");
  fs::create_symlink(dir.path / "baker", dir.path / "link-to-baker");
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
  const struct {
    const char* name;
    std::string state;
  } cases[] = {
      {"baker", "present and executable"},
      {"link-to-baker", "present and executable"},
      {"not-executable", "present, but not executable by this user"},
      {"a-directory", "present, but not a regular file"},
      {"missing", "not usable: No such file or directory (os error 2, ENOENT)"},
      {"dangling", "not usable: No such file or directory (os error 2, ENOENT)"},
      {"baker/below-a-file", "not usable: Not a directory (os error 20, ENOTDIR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(baker_state(dir.path / c.name), c.state);
  }
}

TEST(BuildFacts, EndsTheHelpWithBothPathsAsText) {
  const TestDir dir;
  const fs::path baker = dir.path / "bak\xff" "er";
  dir.write(baker.filename().native(), "#!/bin/sh\n", 0755);
  EXPECT_EQ(build_facts_text(baker, "/var/tmp"),
            "\nBuilt for:\n  baker           " + dir.path.native() +
                "/bak\xEF\xBF\xBD" "er (present and executable)\n  scratch volume  /var/tmp\n");
}

}  // namespace
}  // namespace preflight
