/*
 * Checks whole bakes, from archives on disk to exit status, messages and output directory. Bench
 * builds a workspace whose record lists a test may change before calling write, which puts the
 * archives on disk. run_in_process then calls run_standin with string streams, while spawn_standin
 * starts the built executable to cover real streams and exit codes. The failure tests compare
 * messages and also look at the output directory, since a run that fails must leave no output of
 * its own there.
 */
#include "bake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <cstdint>
#include <functional>
#include <sstream>

#include "archive.h"
#include "fixtures.h"
#include "test_support.h"
#include "unique_fd.h"

// POSIX leaves this declaration to the program; spawn_standin passes it on so that the child
// inherits the environment.
extern char** environ;

namespace preflight {
namespace {

// Digested here with Nettle directly, not through the digest code the stand-in uses.
std::string file_sha256(const std::filesystem::path& path) {
  const std::string bytes = read_text(path);
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string hex;
  // Two hexadecimal digits and the terminating NUL.
  char pair[3];
  for (const std::uint8_t byte : digest) {
    // The zero padding keeps two characters per byte: 0x0a becomes "0a", so the digest is 64
    // characters long.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// A workspace with dat/ holding the three archives and an empty out/.
struct Bench {
  // Must stay the first member: dat and out are initialised from root.path, and members are
  // initialised in declaration order.
  TestDir root;
  std::filesystem::path dat = root.path / "dat";
  std::filesystem::path out = root.path / "out";

  // By default the archives of a clean bake of landblock 0xA9B4.
  std::vector<ArchiveRecord> portal = {{0x13000000, region_payload()}};
  // The record id is the landblock in the high half and 0xFFFF in the low half: 0xA9B4 gives
  // 0xA9B4FFFF.
  std::vector<ArchiveRecord> cell = {{0xA9B4FFFF, landblock_payload()}};
  // An archive without records is still written, because a bake loads all three.
  std::vector<ArchiveRecord> local = {};

  // Call once, after the record lists have their final contents; later changes to them do not
  // reach the disk.
  void write() {
    std::filesystem::create_directory(dat);
    std::filesystem::create_directory(out);
    write_dat(dat / "client_portal.dat", portal);
    write_dat(dat / "client_cell_1.dat", cell);
    write_dat(dat / "client_local_English.dat", local);
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls run_standin directly with both streams captured. The argument views borrow the path
// strings inside bench, which outlives the call.
Outcome run_in_process(const Bench& bench, std::string_view landblocks = "0xA9B4") {
  const std::vector<std::string_view> args = {
      "--dat-dir", bench.dat.native(), "--landblocks", landblocks, "--out", bench.out.native()};
  std::ostringstream out, err;
  const int status = run_standin(args, out, err);
  return {status, out.str(), err.str()};
}

// The plain successful run: nothing on the error stream, exactly two files, and their contents.
TEST(Bake, BakesCleanArchivesAndWritesTheSidecar) {
  Bench bench;
  bench.write();
  const Outcome result = run_in_process(bench);
  ASSERT_EQ(result.status, EXIT_BAKED) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(names_in(bench.out),
            (std::set<std::string>{"0xA9B4.scenery.jsonl", "bake-source.sha256"}));

  // The sidecar's archive lines come in loading order: portal, cell, local. The producer is
  // spelled out rather than taken from PRODUCER, so changing that constant shows up here.
  const std::string expected =
      "client_portal.dat\t" + file_sha256(bench.dat / "client_portal.dat") + "\n" +
      "client_cell_1.dat\t" + file_sha256(bench.dat / "client_cell_1.dat") + "\n" +
      "client_local_English.dat\t" + file_sha256(bench.dat / "client_local_English.dat") + "\n" +
      "region-did\t0x13000000\n"
      "bake-mode\tzel-compat\n"
      "producer\tridgecast-cli/0.1.0\n";
  EXPECT_EQ(read_text(bench.out / "bake-source.sha256"), expected);

  const std::string scenery = read_text(bench.out / "0xA9B4.scenery.jsonl");
  // One line for each vertex of the 9x9 grid, with the last one ended by a newline too.
  EXPECT_EQ(std::count(scenery.begin(), scenery.end(), '\n'), 81);
  EXPECT_EQ(scenery.substr(0, scenery.find('\n')),
            R"({"landblock":"0xA9B4","x":0,"y":0,"terrain":0,"height":0})");
}

TEST(Bake, TheSidecarIsRenamedIntoPlaceAfterEveryOtherOutput) {
  // Its presence tells a reader that the bake is complete, so no moment may show it
  // beside a missing landblock file. The kernel reports each rename into the
  // directory, in order.
  Bench bench;
  bench.write();
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting for more events.
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.fd, 0);
  // The watch has to come after write, which creates the directory, and before the run, whose
  // renames it records. IN_MOVED_TO leaves out the creation of files, so only names moved into
  // place are reported.
  ASSERT_GE(::inotify_add_watch(watch.fd, bench.out.c_str(), IN_MOVED_TO), 0);
  const Outcome result = run_in_process(bench);
  ASSERT_EQ(result.status, EXIT_BAKED) << result.err;

  std::vector<std::string> placed;
  // Aligned for inotify_event because the events are read in place through a cast.
  alignas(inotify_event) char buffer[4096];
  // One read may return several events, and the inner loop walks through them.
  for (ssize_t n; (n = ::read(watch.fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      placed.emplace_back(event->name);  // NUL-padded by the kernel
      // Events vary in size: len counts the name with its padding, so the next event starts after
      // the fixed part plus len bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"0xA9B4.scenery.jsonl", "bake-source.sha256"}));
}

TEST(Bake, PreflightReportsEveryModderRecordOutsideTheCellArchive) {
  Bench bench;
  // This portal archive also lacks the region record. The expected status is still EXIT_REFUSED
  // rather than EXIT_FAILED, which pins the pre-flight ahead of the region lookup.
  bench.portal = {{0x01FF0001, modder_payload()}};
  // The cell archive's ids are landblock-keyed: exempt.
  bench.cell = {{0x01FF0001, modder_payload()}};
  // 0xABFF0000 has 0xFF in bits 16 to 23, and its empty payload does not spare it: the id alone
  // decides.
  bench.local = {{0xABFF0000, {}}};
  bench.write();
  const Outcome result = run_in_process(bench);
  EXPECT_EQ(result.status, EXIT_REFUSED);
  // Refusals are listed in archive order, and the count of 2 confirms that the cell record was
  // left out.
  EXPECT_EQ(result.err,
            "ridgecast-standin: client_portal.dat: record 0x01FF0001 is modder-allocated "
            "(bits 16 to 23 all set)\n"
            "ridgecast-standin: client_local_English.dat: record 0xABFF0000 is "
            "modder-allocated (bits 16 to 23 all set)\n"
            "ridgecast-standin: pre-flight refused 2 record(s); nothing was baked\n");
  EXPECT_TRUE(names_in(bench.out).empty());
}

TEST(Bake, AMissingOrUnusableRecordFailsTheRunAndWritesNothing) {
  std::vector<std::uint8_t> short_landblock = landblock_payload();
  // One byte short of the 252 that a landblock payload needs, hence the 251 in the last row's
  // message.
  short_landblock.pop_back();
  const struct {
    std::vector<ArchiveRecord> portal;
    std::vector<ArchiveRecord> cell;
    std::string_view landblocks;
    std::string message;
  } rows[] = {
      // The portal archive holds something else.
      {{{0x13000001, region_payload()}},
       {{0xA9B4FFFF, landblock_payload()}},
       "0xA9B4",
       "ridgecast-standin: client_portal.dat: no region record 0x13000000\n"},
      {{{0x13000000, region_payload()}},
       {},
       "0xA9B4",
       "ridgecast-standin: client_cell_1.dat: no record 0xA9B4FFFF for landblock 0xA9B4\n"},
      // The first landblock is there; the second is not, so neither is written.
      {{{0x13000000, region_payload()}},
       {{0xA9B4FFFF, landblock_payload()}},
       "0xA9B4,0x0102",
       "ridgecast-standin: client_cell_1.dat: no record 0x0102FFFF for landblock 0x0102\n"},
      {{{0x13000000, region_payload()}},
       {{0xA9B4FFFF, short_landblock}},
       "0xA9B4",
       "ridgecast-standin: client_cell_1.dat: record 0xA9B4FFFF: payload is 251 bytes, a "
       "landblock payload is 252\n"},
  };
  // Each row gets a workspace of its own, so a file left by one case cannot affect the next.
  for (const auto& row : rows) {
    Bench bench;
    bench.portal = row.portal;
    bench.cell = row.cell;
    bench.write();
    const Outcome result = run_in_process(bench, row.landblocks);
    EXPECT_EQ(result.status, EXIT_FAILED) << row.message;
    EXPECT_EQ(result.err, row.message);
    EXPECT_TRUE(names_in(bench.out).empty()) << row.message;
  }
}

TEST(Bake, AnArchiveThatCannotBeReadOrParsedIsNamed) {
  const struct {
    // Runs after the valid archives are written, so each row damages one thing in an otherwise
    // good workspace.
    std::function<void(const std::filesystem::path& dat)> spoil;
    std::string message;  // after "ridgecast-standin: ", DAT standing for the directory
  } rows[] = {
      {[](const auto& dat) { std::filesystem::remove(dat / "client_local_English.dat"); },
       "read archive: open DAT/client_local_English.dat: No such file or directory (os error 2, "
       "ENOENT)"},
      {[](const auto& dat) {
         std::filesystem::remove(dat / "client_cell_1.dat");
         // A directory under the archive's name: the path exists, but it is no regular file.
         std::filesystem::create_directory(dat / "client_cell_1.dat");
       },
       "read archive: DAT/client_cell_1.dat: not a regular file"},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {[](const auto& dat) {
         std::filesystem::remove(dat / "client_cell_1.dat");
         ASSERT_EQ(::mkfifo((dat / "client_cell_1.dat").c_str(), 0600), 0);
       },
       "read archive: DAT/client_cell_1.dat: not a regular file"},
      // Cut to its header and directory.
      {[](const auto& dat) { std::filesystem::resize_file(dat / "client_portal.dat", 3072); },
       "client_portal.dat: file_size says 5120 bytes but the file has 3072 bytes"},
      // The region record's last block (4096) points back to its first instead of ending
      // the chain.
      {[](const auto& dat) {
         // Opening with both in and out keeps the existing contents; out alone would truncate the
         // archive.
         std::fstream file(dat / "client_portal.dat", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096);
         // The explicit length matters because the bytes include NULs, which would end a C string
         // at once. Low byte first, 00 0c 00 00 is 0x0c00, or 3072.
         file.write("\x00\x0c\x00\x00", 4);  // next_block 3072, little-endian
       },
       "client_portal.dat: entry 0 (id 0x13000000): payload chain goes on 4096 -> 3072 after 2 "
       "blocks, data_size 1140 needs 2"},
  };
  for (const auto& row : rows) {
    Bench bench;
    bench.write();
    row.spoil(bench.dat);
    const Outcome result = run_in_process(bench);
    std::string message = row.message;
    // The directory differs for each Bench, so it is filled in here. Messages that name only the
    // archive have no DAT in them and stay as they are; the match is case-sensitive, so ".dat"
    // does not count.
    if (const auto at = message.find("DAT"); at != std::string::npos) {
      message.replace(at, 3, bench.dat.native());
    }
    EXPECT_EQ(result.status, EXIT_FAILED) << message;
    EXPECT_EQ(result.err, "ridgecast-standin: " + message + "\n");
    EXPECT_TRUE(names_in(bench.out).empty()) << message;
  }
}

// Covers a failure in the middle of the commit. A directory occupies the sidecar's name, so
// renaming a file onto it fails after the landblock's file is already in place. Only that
// directory may remain afterwards, which shows that the landblock's file was removed again.
TEST(Bake, AnOutputThatCannotBePlacedTakesBackTheOthers) {
  Bench bench;
  bench.write();
  // The landblock's file goes into place first; the sidecar then cannot.
  std::filesystem::create_directory(bench.out / "bake-source.sha256");
  const Outcome result = run_in_process(bench);
  EXPECT_EQ(result.status, EXIT_FAILED);
  EXPECT_NE(result.err.find("write output: rename "), std::string::npos) << result.err;
  EXPECT_EQ(names_in(bench.out), std::set<std::string>{"bake-source.sha256"});
}

TEST(Bake, AMissingOutputDirectoryIsAnError) {
  Bench bench;
  bench.write();
  // Works as a plain remove because the directory is still empty. The baker is expected to report
  // the missing directory, not to create it.
  std::filesystem::remove(bench.out);
  const Outcome result = run_in_process(bench);
  EXPECT_EQ(result.status, EXIT_FAILED);
  EXPECT_EQ(result.err, "ridgecast-standin: write output: open " + bench.out.native() +
                            ": No such file or directory (os error 2, ENOENT)\n");
}

// The executable itself, with its streams in files: what a caller sees.
struct Spawned {
  // The raw status from waitpid, not the exit code: a normal exit with code 3 reads as 3 << 8,
  // while death by a signal shows in the low bits.
  int status;
  std::string out;
  std::string err;
};

// Runs the executable to its end and returns its status and everything it printed. args excludes
// the program name, which is added here. The stream files live in scratch and are truncated on
// each call, so one directory can serve several runs in turn.
Spawned spawn_standin(const std::filesystem::path& scratch, std::vector<std::string> args) {
  const std::string out_path = (scratch / "stdout").native();
  const std::string err_path = (scratch / "stderr").native();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions take effect in the child: standard input is empty, and the other two streams go
  // to the files.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  args.insert(args.begin(), STANDIN_PATH);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken only after the insertion above,
  // which may move those strings. args must then stay unchanged until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, STANDIN_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc goes into the exception.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " STANDIN_PATH);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait, in which case it is simply repeated; other errors are real
    // failures.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // The files are read only now that the child has ended and its output is complete.
  return {status, read_text(out_path), read_text(err_path)};
}

TEST(StandinExecutable, BakesAndRefusesEndToEnd) {
  Bench clean;
  clean.write();
  // A different option order from run_in_process, so the executable sees both.
  const std::vector<std::string> args = {"--landblocks",     "0xA9B4",    "--out",
                                         clean.out.native(), "--dat-dir", clean.dat.native()};
  const Spawned baked = spawn_standin(clean.root.path, args);
  EXPECT_EQ(baked.status, 0) << baked.err;
  EXPECT_TRUE(std::filesystem::exists(clean.out / "0xA9B4.scenery.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(clean.out / "bake-source.sha256"));

  Bench modded;
  modded.portal = {{0x01FF0001, modder_payload()}};
  // No landblock record either: the refusal has to come before that is noticed.
  modded.cell = {};
  modded.write();
  const Spawned refused = spawn_standin(
      modded.root.path,
      {"--dat-dir", modded.dat.native(), "--landblocks", "0xA9B4", "--out", modded.out.native()});
  EXPECT_EQ(refused.status, 3 << 8);  // exit 3
  EXPECT_NE(refused.err.find("modder-allocated"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("0x01FF0001"), std::string::npos) << refused.err;
  EXPECT_TRUE(names_in(modded.out).empty());
}

TEST(StandinExecutable, AnswersHelpVersionAndUsageErrors) {
  TestDir scratch;
  const Spawned version = spawn_standin(scratch.path, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ridgecast-cli/0.1.0\n");

  const Spawned help = spawn_standin(scratch.path, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;

  const Spawned usage =
      spawn_standin(scratch.path, {"--dat-dir", "/d", "--landblocks", "A9B4", "--out", "/o"});
  EXPECT_EQ(usage.status, 2 << 8);  // exit 2
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "ridgecast-standin: --landblocks: `A9B4` is not a landblock id (0x and four "
            "hexadecimal digits) (see --help)\n");
}

}  // namespace
}  // namespace preflight
