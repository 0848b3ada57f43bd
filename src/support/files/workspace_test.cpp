/*
 * Runs scratch_root_in against real directories and checks where the workspace lands, what failure
 * is reported and what is left once the handle is gone. Area gives a test its own tree and a setup
 * with a frozen clock, so the run directory's name can be worked out beforehand. Table rows alter
 * that tree, the call sits in an inner scope, and the disk is looked at again after the scope has
 * released the workspace. Another umask or user is tried in a forked child, and dropped
 * capabilities on a separate thread, so the main test thread keeps its rights. Rows that give
 * files to NOBODY need the right to change owners, as root has.
 */
#include "workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <thread>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_report.h"
#include "check.h"
#include "permission_bypass.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// An unprivileged account for the checks that root would pass regardless.
constexpr uid_t NOBODY = 65534;

// 2001-09-09T01:46:40.000000123Z, a reading the tests freeze the clock at.
const system_clock::time_point FROZEN{std::chrono::nanoseconds(1'000'000'000'000'000'123)};
const std::string FROZEN_NANOS = "1000000000000000123";

// A private area per test: a scratch volume and a temporary directory inside it.
// Searchable by everyone so the unprivileged child of one test can reach in.
struct Area {
  fs::path root;
  fs::path volume;
  fs::path temp;
  Area() {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string and holds
    // the real path afterwards.
    std::string tmpl = testing::TempDir() + "workspace-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    root = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep another user out of
    // everything below it.
    chmod(root.c_str(), 0755);
    volume = root / "volume";
    temp = root / "tmp";
    // Modes set apart from the umask, which would decide whether the volume is trusted.
    fs::create_directory(volume);
    chmod(volume.c_str(), 0755);
    fs::create_directory(temp);
    chmod(temp.c_str(), 0755);
  }
  ~Area() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The clock returns FROZEN on every call, so two workspaces made from one setup compete for the
  // same first name.
  ScratchSetup setup() const { return {volume, temp, [] { return FROZEN; }}; }
  fs::path base() const { return scratch_base(volume); }
  // The name holds the pid of the calling process, so this matches only a workspace made by that
  // same process, not one made in a forked child.
  fs::path expected_run_dir() const { return base() / run_dir_name(getpid(), FROZEN); }
};

// The unnamed stream is closed at the end of the statement, so the one-byte file is complete on
// return.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Turns the outcome into text a table can compare. On success the returned workspace is a
// temporary, released at once, so nothing stays behind. Exceptions other than CheckFailure pass
// through and fail the test.
std::string failure_of(const ScratchSetup& setup) {
  try {
    scratch_root_in(setup);
  } catch (const CheckFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RunDirName, IsPidThenNanosecondsSinceTheEpochInDecimal) {
  using std::chrono::nanoseconds;
  struct Row {
    pid_t pid;
    system_clock::time_point now;
    const char* name;
  };
  // Times before the epoch are clamped to 0, so the name never holds a minus sign: one nanosecond
  // before it gives run-7-0. The largest time gives 9223372036854775807, the top of a signed
  // 64-bit count, printed without loss.
  const Row rows[] = {
      {42, system_clock::time_point{} + nanoseconds(1'500'000'000), "run-42-1500000000"},
      {42, FROZEN, "run-42-1000000000000000123"},
      {1, system_clock::time_point{}, "run-1-0"},
      {7, system_clock::time_point::max(), "run-7-9223372036854775807"},
      {7, system_clock::time_point{} - nanoseconds(1), "run-7-0"},
      {7, system_clock::time_point::min(), "run-7-0"},
  };
  for (const Row& row : rows) EXPECT_EQ(run_dir_name(row.pid, row.now), row.name);
}

TEST(ScratchRoot, UsesTheBaseWhenUsableAndTrustworthyElseTheTemporaryDirectory) {
  // Each row prepares the volume, then says where the workspace must land.
  struct Row {
    const char* name;
    // Takes a const Area because a row changes only the disk; the paths in the struct stay as they
    // were and are used for the expectations.
    std::function<void(const Area&)> prepare;
    bool in_base;
  };
  const Row rows[] = {
      {"volume present, base made on demand", [](const Area&) {}, true},
      {"volume and base present", [](const Area& a) { fs::create_directories(a.base()); }, true},
      {"volume missing", [](const Area& a) { fs::remove(a.volume); }, false},
      {"volume is a regular file", [](const Area& a) { fs::remove(a.volume), touch(a.volume); }, false},
      {"volume is a link to a directory", [](const Area& a) {
         // The directory keeps its owner and mode under the new name, so the only thing that
         // differs from the plain case is the link at the volume's path.
         fs::rename(a.volume, a.root / "real");
         fs::create_directory_symlink(a.root / "real", a.volume);
       }, true},
      {"base not creatable: kestrel-scratch is a file", [](const Area& a) { touch(a.volume / "kestrel-scratch"); }, false},
      {"base not creatable: ridgecast-test is a file", [](const Area& a) {
         // The first level is a usable directory, so it is the second level that cannot be made.
         fs::create_directory(a.volume / "kestrel-scratch");
         touch(a.base());
       }, false},
      {"kestrel-scratch writable by others", [](const Area& a) {
         fs::create_directories(a.base());
         // Without the sticky bit, write permission on a directory lets anyone rename or replace
         // the entries in it, here ridgecast-test.
         chmod((a.volume / "kestrel-scratch").c_str(), 0777);
       }, false},
      {"ridgecast-test writable by its group", [](const Area& a) {
         fs::create_directories(a.base());
         chmod(a.base().c_str(), 0775);
       }, false},
      {"ridgecast-test writable by others but sticky", [](const Area& a) {
         fs::create_directories(a.base());
         // The sticky bit lets others add entries but not rename or delete those they do not own,
         // so a run directory here cannot be swapped by them.
         chmod(a.base().c_str(), 01777);
       }, true},
      {"ridgecast-test owned by another user", [](const Area& a) {
         fs::create_directories(a.base());
         chown(a.base().c_str(), NOBODY, NOBODY);
       }, false},
      {"kestrel-scratch a link planted by another user", [](const Area& a) {
         fs::create_directories(a.root / "elsewhere" / "ridgecast-test");
         fs::create_directory_symlink(a.root / "elsewhere", a.volume / "kestrel-scratch");
         // lchown changes the link itself, where chown would follow it to the target. The target
         // stays ours, so the link's owner alone must cause the refusal.
         lchown((a.volume / "kestrel-scratch").c_str(), NOBODY, NOBODY);
       }, false},
      {"kestrel-scratch our own link to our directory", [](const Area& a) {
         fs::create_directories(a.root / "elsewhere" / "ridgecast-test");
         // Same layout as the row above without the change of owner: links are accepted as such,
         // and the owner decides.
         fs::create_directory_symlink(a.root / "elsewhere", a.volume / "kestrel-scratch");
       }, true},
      // The volume and the levels above it: whoever can rename one can swap the base.
      {"volume writable by others", [](const Area& a) { chmod(a.volume.c_str(), 0777); }, false},
      {"volume writable by its group", [](const Area& a) { chmod(a.volume.c_str(), 0775); }, false},
      {"volume writable by others but sticky", [](const Area& a) { chmod(a.volume.c_str(), 01777); }, true},
      {"volume owned by another user", [](const Area& a) { chown(a.volume.c_str(), NOBODY, NOBODY); }, false},
      {"level above the volume writable by others", [](const Area& a) { chmod(a.root.c_str(), 0777); }, false},
      {"volume reached through a link in a directory others can write", [](const Area& a) {
         fs::rename(a.volume, a.root / "real");
         fs::create_directory(a.root / "shared");
         chmod((a.root / "shared").c_str(), 0777);
         // The volume leads to shared/link and from there to real. Both ends are sound; only the
         // middle link lies where others can repoint it, so checking just the final directory
         // would miss it.
         fs::create_directory_symlink(a.root / "real", a.root / "shared" / "link");
         fs::create_directory_symlink(a.root / "shared" / "link", a.volume);
       }, false},
      {"volume a link into a directory others can write", [](const Area& a) {
         fs::create_directory(a.root / "shared");
         chmod((a.root / "shared").c_str(), 0777);
         // The directory's own mode and owner are unchanged, but whoever can write to shared can
         // rename it away and put another in its place.
         fs::rename(a.volume, a.root / "shared" / "real");
         fs::create_directory_symlink(a.root / "shared" / "real", a.volume);
       }, false},
      {"volume a link whose target passes through a directory others can write", [](const Area& a) {
         fs::create_directory(a.root / "shared");
         chmod((a.root / "shared").c_str(), 0777);
         fs::rename(a.volume, a.root / "real");
         // The target is relative to the root. Shortened as text it would be just real, hiding
         // that the kernel walks through shared, which others could replace to send the ".."
         // elsewhere.
         fs::create_directory_symlink("shared/../real", a.volume);
       }, false},
      {"volume a chain of our own links", [](const Area& a) {
         fs::rename(a.volume, a.root / "real");
         fs::create_directory_symlink("../real", a.root / "tmp" / "hop");
         // Resolves as tmp/./hop/ from the root, then ../real from tmp, which ends at the renamed
         // volume. This covers relative targets, a dot component, a trailing slash and more than
         // one hop.
         fs::create_directory_symlink("tmp/./hop/", a.volume);
       }, true},
      {"kestrel-scratch a link into a directory others can write", [](const Area& a) {
         fs::create_directory(a.root / "shared");
         chmod((a.root / "shared").c_str(), 0777);
         fs::create_directories(a.root / "shared" / "elsewhere" / "ridgecast-test");
         fs::create_directory_symlink(a.root / "shared" / "elsewhere", a.volume / "kestrel-scratch");
       }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Area a;
    row.prepare(a);
    fs::path dir;
    {
      // The handle lives only in this inner block, so its destructor has run before the check that
      // the directory is gone.
      TempDirOrPath w = scratch_root_in(a.setup());
      dir = w.path();
      EXPECT_EQ(std::holds_alternative<RunDir>(w.where), row.in_base);
      if (row.in_base) {
        // The path is spelled through the volume as given, even where the volume is a link; it is
        // not replaced by the resolved target.
        EXPECT_EQ(dir, a.expected_run_dir());
      } else {
        EXPECT_EQ(dir.parent_path(), a.temp);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix. The rest of the name is mkdtemp's random suffix.
        EXPECT_EQ(dir.filename().native().rfind("ridgecast-preflight-", 0), 0u) << dir;
      }
      struct stat st;
      // lstat does not follow links, so a link to a directory would fail the S_ISDIR check below.
      ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // symlink_status looks at the entry itself; a plain exists would take a dangling link for an
    // absent entry.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "not deleted at release: " << dir;
    if (row.in_base) {
      EXPECT_TRUE(fs::is_directory(a.base())) << "the base must outlive the workspace";
    }
  }
}

TEST(ScratchRoot, FailuresNameTheirContext) {
  Area a;
  // With no volume each row is forced into the fallback, where temp_dir alone decides the message.
  fs::remove(a.volume);
  touch(a.root / "file");
  struct Row {
    const char* name;
    fs::path temp_dir;
    // An owned string, since the expected text contains the random root path. The byte 0xFF, which
    // is not valid UTF-8, is expected as the replacement character EF BF BD.
    std::string message;
  };
  const Row rows[] = {
      {"temporary directory is a file", a.root / "file",
       "tempdir fallback: mkdtemp " + (a.root / "file/ridgecast-preflight-XXXXXX").native() +
           ": Not a directory (os error 20, ENOTDIR)"},
      {"temporary directory missing", a.root / "missing",
       "tempdir fallback: mkdtemp " + (a.root / "missing/ridgecast-preflight-XXXXXX").native() +
           ": No such file or directory (os error 2, ENOENT)"},
      {"name not UTF-8", a.root / "missing\xff",
       "tempdir fallback: mkdtemp " + (a.root / "missing\xEF\xBF\xBD/ridgecast-preflight-XXXXXX").native() +
           ": No such file or directory (os error 2, ENOENT)"},
      {"no temporary directory known", fs::path(), "tempdir fallback: no temporary directory was given"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of({a.volume, row.temp_dir, [] { return FROZEN; }}), row.message);
  }
}

// Sets an environment variable for one scope; the test process runs no other thread.
struct EnvSetting {
  const char* name;
  std::optional<std::string> saved;
  EnvSetting(const char* n, const std::string& value) : name(n) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the variable.
    if (const char* old = std::getenv(name)) saved = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvSetting() {
    if (saved) {
      // An empty saved value is set back as empty, and an absent one is unset; the optional keeps
      // the two apart.
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;
};

TEST(ScratchRoot, AnUnusableTemporaryDirectoryFailsWithTheErrorOfFindingIt) {
  // Without the volume the fallback is needed; the look-up's own error is the one to
  // report, not one that mkdtemp would make up for a path it never got.
  Area a;
  fs::remove(a.volume);
  touch(a.root / "file");
  struct Row {
    const char* name;
    std::string tmpdir;
    fs::path dir;         // where the look-up looked
    std::string message;  // empty: the look-up succeeds and the fallback is made there
  };
  const Row rows[] = {
      {"TMPDIR a regular file", (a.root / "file").native(), a.root / "file",
       "tempdir fallback: open " + (a.root / "file").native() +
           ": Not a directory (os error 20, ENOTDIR)"},
      {"TMPDIR missing, its name not UTF-8", (a.root / "gone\xff").native(), a.root / "gone\xff",
       "tempdir fallback: open " + (a.root / "gone\xEF\xBF\xBD").native() +
           ": No such file or directory (os error 2, ENOENT)"},
      {"TMPDIR a directory", a.temp.native(), a.temp, ""},
      {"TMPDIR empty: as if unset", "", "/tmp", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays in force to the end of the row and then restores the old value, even when an
    // expectation fails.
    const EnvSetting tmpdir("TMPDIR", row.tmpdir);
    const TempDirLookup temp = look_up_temp_dir();
    EXPECT_EQ(temp.dir, row.dir);
    EXPECT_EQ(temp.error != 0, !row.message.empty());
    // The look-up's error travels in the setup and is raised only when the fallback is needed.
    // That is why the message says open and not mkdtemp.
    const ScratchSetup setup{a.volume, temp.dir, [] { return FROZEN; }, temp.error};
    if (row.message.empty()) {
      // The workspace is a temporary of this expression and is released at its end, so the row
      // that uses the real /tmp leaves nothing there.
      EXPECT_EQ(scratch_root_in(setup).path().parent_path(), row.dir);
    } else {
      EXPECT_EQ(failure_of(setup), row.message);
    }
  }
}

TEST(ScratchRoot, LevelsItCreatesPassItsOwnRuleWhateverTheUmask) {
  // The suite never changes its umask; a forked child of the test does, as an
  // interactive user's shell would have. Each run reports where its workspace went.
  Area a;
  const auto run_under = [&](mode_t mask) {
    const pid_t pid = fork();
    if (pid == 0) {
      umask(mask);
      // Exit codes: 0 for a workspace in the base, 1 for the temporary directory, 2 when making it
      // threw.
      int code = 2;
      try {
        code = std::holds_alternative<RunDir>(scratch_root_in(a.setup()).where) ? 0 : 1;
      } catch (...) {
      }
      // _exit skips the destructors of the parent's objects copied by fork; a normal return would
      // delete the Area the parent still uses and carry on running tests.
      _exit(code);
    }
    // A failed wait leaves -1, which matches none of the expected values.
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
  };
  // The order of the runs matters: this one creates both levels, the next must accept them, and
  // the last must refuse one after its mode is widened.
  EXPECT_EQ(run_under(002), 0) << "under umask 002 the fresh base was not used";
  for (const fs::path& level : {a.volume / "kestrel-scratch", a.base()}) {
    struct stat st;
    ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
    // Under umask 002 a plain mkdir with 0777 would give 0775, which is group-writable and would
    // be refused by the next run. Exactly 0755 shows that the umask did not decide.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
  }
  EXPECT_EQ(run_under(022), 0) << "a later run under umask 022 did not use the base";
  // A level that others can write stays declined, even one an earlier version made.
  chmod(a.base().c_str(), 0775);
  // The wait status holds the exit code in its second byte, so exit code 1, the temporary
  // directory, reads as 256.
  EXPECT_EQ(run_under(022), 1 << 8);
}

TEST(ScratchRoot, ABaseTheUserCannotMakeADirectoryInFallsBackToTheTemporaryDirectory) {
  // Root writes anywhere, so a forked child drops to an unprivileged user first and
  // reports where its workspace went, and whether it was gone after release.
  struct Row {
    const char* name;
    uid_t base_owner;
    std::string where;  // "base", "temp", or the failure
  };
  const Row rows[] = {
      // Trusted (root's, closed to others) but not writable: what a run as root leaves.
      {"base root's, 0755", 0, "temp"},
      // The same user reaches and uses the base when it is theirs.
      {"base the user's own", NOBODY, "base"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Area a;
    fs::create_directories(a.base());
    chown(a.base().c_str(), row.base_owner, row.base_owner);
    // The unprivileged user must be able to create the fallback here, otherwise the first row
    // would end in a failure instead of "temp".
    chmod(a.temp.c_str(), 0777);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string where = "(could not drop privileges)";
      // Groups go first and the user id last, since a process that has given up root may no longer
      // change its groups. If a step fails, the text set above is reported and the row fails.
      if (setgroups(0, nullptr) == 0 && setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
          setresuid(NOBODY, NOBODY, NOBODY) == 0) {
        try {
          fs::path dir;
          {
            const TempDirOrPath w = scratch_root_in(a.setup());
            dir = w.path();
            where = dir.parent_path() == a.base() ? "base" : dir.parent_path() == a.temp ? "temp" : dir.native();
          }
          if (fs::exists(fs::symlink_status(dir))) where += ", not deleted at release";
        } catch (const CheckFailure& e) {
          where = e.message();
        }
      }
      (void)!write(pipe_fds[1], where.data(), where.size());
      _exit(0);
    }
    // The parent must drop its own write end; while it is open, the read loop would never see the
    // end of the pipe.
    close(pipe_fds[1]);
    std::string where;
    char buf[512];
    // Reads until the child's exit closes the last write end, so a report split over several reads
    // is still joined.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) where.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(where, row.where);
  }
}

TEST(ScratchRoot, NeverAdoptsAnExistingEntryOfTheSameName) {
  // A frozen clock gives two cases of one process the same first name; someone may
  // also have planted that name ahead of time.
  struct Row {
    const char* name;
    // Returns the other case's workspace when the row holds one.
    std::function<std::optional<TempDirOrPath>(const Area&, const fs::path& victim)> plant;
  };
  const Row rows[] = {
      {"the other case's workspace",
       [](const Area& a, const fs::path&) { return std::optional<TempDirOrPath>(scratch_root_in(a.setup())); }},
      {"a directory", [](const Area& a, const fs::path&) {
         fs::create_directory(a.expected_run_dir());
         return std::optional<TempDirOrPath>();
       }},
      {"a link to a victim", [](const Area& a, const fs::path& victim) {
         fs::create_directory_symlink(victim, a.expected_run_dir());
         return std::optional<TempDirOrPath>();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Area a;
    const fs::path victim = a.root / "victim";
    fs::create_directory(victim);
    touch(victim / "precious");
    // The base must exist before a row can plant something in it.
    fs::create_directories(a.base());
    // Held until the end of the row, so the other case's workspace is still in use when the second
    // one is made and released. It is destroyed before the Area.
    std::optional<TempDirOrPath> other = row.plant(a, victim);
    {
      TempDirOrPath w = scratch_root_in(a.setup());
      // The taken name ends in 123, so the next try adds one nanosecond and ends in 124.
      EXPECT_EQ(w.path(), a.base() / ("run-" + std::to_string(getpid()) + "-1000000000000000124"));
      // An empty directory shows that neither the planted entry nor the victim, which holds a
      // file, was taken over.
      EXPECT_TRUE(fs::is_empty(w.path()));
      touch(w.path() / "file");
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(a.expected_run_dir()))) << "the existing entry must stay";
    EXPECT_TRUE(fs::exists(victim / "precious"));
  }
}

TEST(ScratchRoot, RunsOutOfNamesAfterABoundedNumberOfTries) {
  Area a;
  fs::create_directories(a.base());
  const std::string prefix = "run-" + std::to_string(getpid()) + "-";
  // Occupies the endings 123 to 222, which are all 100 names that will be tried. The failure names
  // the last one, and running out of names does not lead to the temporary directory.
  for (int i = 0; i < 100; ++i) fs::create_directory(a.base() / (prefix + std::to_string(1000000000000000123 + i)));
  EXPECT_EQ(failure_of(a.setup()), "create scratch run dir: mkdir " +
                                       (a.base() / (prefix + "1000000000000000222")).native() +
                                       ": File exists (os error 17, EEXIST)");
}

TEST(ScratchRoot, ReleaseRemovesPlantedLinksWithoutFollowingThemAndIgnoresAVanishedTree) {
  Area a;
  const fs::path victim = a.root / "victim";
  fs::create_directories(victim / "sub");
  touch(victim / "sub" / "precious");
  fs::path dir;
  {
    TempDirOrPath w = scratch_root_in(a.setup());
    dir = w.path();
    fs::create_directory(dir / "out");
    // One link to a directory, nested a level down, and one to a file: a deletion that followed
    // the first would empty the victim's sub.
    fs::create_directory_symlink(victim, dir / "out" / "link");
    fs::create_symlink(victim / "sub" / "precious", dir / "file-link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::exists(victim / "sub" / "precious"));

  {
    // The frozen clock gives the same name as before, which is free again because the first
    // release removed it.
    TempDirOrPath w = scratch_root_in(a.setup());
    fs::remove_all(w.path());  // deleted while the case still runs
  }  // release must pass quietly
  SUCCEED();
}

// A workspace that cannot all go is named in a notice, with the first step that failed;
// one that all went, or that was gone already, says nothing.
TEST(ScratchRoot, AWorkspaceThatStaysIsNamedWithWhy) {
  Area a;
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    const char* failure;  // after "workspace not deleted: DIR: ", with DIR for the path; "" for no notice
  };
  const Row rows[] = {
      {"another user's directory closed to writing",
       [](const fs::path& dir) {
         fs::create_directory(dir / "stuck");
         // The file goes in before the directory is given away and closed, as this thread could
         // not create it afterwards.
         touch(dir / "stuck" / "f");
         chown((dir / "stuck").c_str(), NOBODY, NOBODY);
         chmod((dir / "stuck").c_str(), 0555);
       },
       "unlinkat DIR/stuck/f: Permission denied (os error 13, EACCES)"},
      {"all of it goes", [](const fs::path& dir) { touch(dir / "f"); }, ""},
      {"gone already", [](const fs::path& dir) { fs::remove_all(dir); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaseReport report;
    // Declared outside the thread so the path is still known for the comparison and the clean-up;
    // join ends the thread before either reads it.
    fs::path dir;
    // As an ordinary user would release it: root's permission bypass dropped on a
    // thread of its own (capabilities are per thread).
    std::thread([&] {
      if (!drop_permission_bypass()) {
        // No row expects this text, so a failed drop fails the row instead of passing unnoticed.
        report.notices.emplace_back("could not drop the permission bypass");
        return;
      }
      // Must be declared before the workspace: locals are destroyed in reverse order, so the
      // release runs while notices are still collected into the report.
      CaseReportScope scope(report);
      TempDirOrPath w = scratch_root_in(a.setup());
      dir = w.path();
      row.plant(dir);
    }).join();
    std::string expected = row.failure;
    // Puts the real path in place of the marker, so "unlinkat DIR/stuck/f" names the file in this
    // row's workspace.
    for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir.native());
    EXPECT_EQ(report.notices, expected.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{"workspace not deleted: " +
                                                                          dir.native() + ": " + expected});
    // This thread kept its permission bypass, so it can delete what the release had to leave; in
    // the other rows nothing is left.
    fs::remove_all(dir);
  }
}

TEST(ScratchRoot, MovingTheHandleMovesTheDutyToDelete) {
  Area a;
  // The optional lets the test destroy the moved-from handle at a chosen point, while the second
  // handle is still alive.
  std::optional<TempDirOrPath> first(scratch_root_in(a.setup()));
  const fs::path dir = first->path();
  TempDirOrPath second(std::move(*first));
  first.reset();
  EXPECT_TRUE(fs::is_directory(dir)) << "the moved-from handle deleted the workspace";
  EXPECT_EQ(second.path(), dir);
}

}  // namespace
}  // namespace preflight
