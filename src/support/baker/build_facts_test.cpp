#include "build_facts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "digest.h"
#include "test_support.h"
#include "workspace.h"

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

TEST(BuildFacts, EndsTheHelpWithThePathsAsText) {
  const TestDir dir;
  const fs::path baker = dir.path / "bak\xff" "er";
  dir.write(baker.filename().native(), "#!/bin/sh\n", 0755);
  const std::string facts = "\nBuilt for:\n  baker           " + dir.path.native() +
                            "/bak\xEF\xBF\xBD" "er (present and executable)\n  scratch volume  " +
                            dir.path.native() +
                            "/missing (missing; workspaces go to the system's temporary directory)\n";
  EXPECT_EQ(build_facts_text({"0.1.0", baker, false, dir.path / "missing", ""}), facts);
  // A program that runs bakers names its keeper too.
  EXPECT_EQ(build_facts_text({"0.1.0", baker, false, dir.path / "missing", dir.path / "keeper"}),
            facts + "  keeper          " + dir.path.native() +
                "/keeper (not usable: No such file or directory (os error 2, ENOENT))\n");
}

// Where the workspaces go, said before anything is made there, as each case decides it.
TEST(BuildFacts, SaysWhereTheWorkspacesGoAndWhyNotOnTheVolume) {
  const TestDir dir;
  fs::create_directory(dir.path / "volume");
  fs::create_directory(dir.path / "open-to-all");
  fs::permissions(dir.path / "open-to-all", fs::perms(0777));
  dir.write("a-file", "");
  const struct {
    const char* volume;
    std::string state;
  } rows[] = {
      {"volume", "present; workspaces go to " + (dir.path / "volume").native() +
                     "/kestrel-scratch/ridgecast-test"},
      {"missing", "missing; workspaces go to the system's temporary directory"},
      {"a-file", "not a directory; workspaces go to the system's temporary directory"},
      // Anyone could swap a level of it for a link of their own.
      {"open-to-all",
       "not trusted: a directory on the way to its base is another user's, or others can write "
       "to it; workspaces go to the system's temporary directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.volume);
    EXPECT_EQ(volume_state(dir.path / row.volume), row.state);
  }
  // Only looked at: nothing was made on the volume.
  EXPECT_TRUE(fs::is_empty(dir.path / "volume"));
  const WorkspacePlace on_volume = workspace_place(dir.path / "volume");
  EXPECT_EQ(on_volume.dir, (dir.path / "volume" / "kestrel-scratch" / "ridgecast-test").native());
  EXPECT_EQ(on_volume.fallback_reason, "");
  const WorkspacePlace fallback = workspace_place(dir.path / "missing");
  EXPECT_EQ(fallback.fallback_reason, "is missing");
  EXPECT_EQ(fallback.dir, look_up_temp_dir().dir.native());
}

// The baker judged, by its digest, taken once from the file exec would start, and
// where the links on its path lead.
TEST(BuildFacts, IdentifiesTheBakerByTheDigestOfItsFile) {
  const TestDir dir;
  dir.write("baker", "abc", 0755);
  fs::create_symlink(dir.path / "baker", dir.path / "link-to-baker");
  fs::create_directory(dir.path / "releases");
  fs::create_symlink("releases", dir.path / "current");
  dir.write("releases/baker", "abc", 0755);
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const struct {
    const char* name;
    bool standin;
    std::string target;
    std::string sha256;
    std::uint64_t size;
    std::string error;
  } rows[] = {
      {"baker", false, "", abc, 3, ""},
      {"link-to-baker", true, (dir.path / "baker").native(), abc, 3, ""},
      // A link on the way, relative: the whole path it leads to.
      {"current/baker", false, (dir.path / "releases" / "baker").native(), abc, 3, ""},
      {"missing", false, "", "", 0,
       "baker: open " + (dir.path / "missing").native() +
           ": No such file or directory (os error 2, ENOENT)"},
      // Named, never waited on for a writer.
      {"fifo", false, "", "", 0, "baker: " + (dir.path / "fifo").native() + " is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.path / row.name;
    const BakerIdentity identity =
        identify_baker({"0.1.0", path, row.standin, "/var/tmp", ""}, open_program_file(path));
    EXPECT_EQ(identity.path, path);
    EXPECT_EQ(identity.target, row.target);
    EXPECT_EQ(identity.standin, row.standin);
    EXPECT_EQ(identity.sha256, row.sha256);
    EXPECT_EQ(identity.size, row.size);
    EXPECT_EQ(identity.error, row.error);
  }
  // Read a chunk at a time: the digest is the whole file's. The descriptor's offset,
  // which the keepers' copies share, stays at the start.
  std::string big(std::size_t{3} << 20, 'x');
  big += 'y';
  dir.write("big", big, 0755);
  const ProgramFile file = open_program_file(dir.path / "big");
  const BakerIdentity identity = identify_baker({"0.1.0", dir.path / "big", false, "/var/tmp", ""}, file);
  EXPECT_EQ(identity.sha256, sha256_hex(big));
  EXPECT_EQ(identity.size, big.size());
  EXPECT_EQ(::lseek(file.fd.fd, 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace preflight
