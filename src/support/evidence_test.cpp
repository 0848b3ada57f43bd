#include "evidence.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "cancel.h"
#include "case_report.h"
#include "excerpt.h"
#include "permission_bypass.h"
#include "test_support.h"
#include "unique_fd.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

BakerCall call_in(const fs::path& ws) {
  return {"/opt/baker dir/ridgecast",
          {"--dat-dir", (ws / "dat_dir").native(), "--landblocks", "0xA9B4", "--out",
           (ws / "out").native()},
          768,
          in_memory(std::string("out\0put", 7)),
          in_memory("err\xff")};
}

// A workspace with archives and an empty out/.
fs::path make_workspace(const fs::path& at) {
  fs::path ws = at / "ws";
  fs::create_directories(ws / "dat_dir");
  fs::create_directories(ws / "out");
  std::ofstream(ws / "dat_dir" / "a.dat", std::ios::binary) << std::string("arch\0ive", 8);
  return ws;
}

// Runs keep_evidence on `ws` for `request` as a case's release does, on a thread of
// its own that has lost root's permission bypass (capabilities are per thread): what
// the baker closed stays closed to the keep, as for an ordinary user.
CaseReport keep_as_user(const fs::path& ws, const KeepRequest& request, bool with_call = true,
                        int cancel_fd = -1) {
  CaseReport report;
  report.keep = request;
  if (with_call) report.baker_call = call_in(ws);
  std::thread([&] {
    if (!drop_permission_bypass()) {
      report.notices.emplace_back("could not drop the permission bypass");
      return;
    }
    CaseReportScope scope(report);
    CaseCancelScope cancel(cancel_fd);
    keep_evidence(ws, true);
  }).join();
  return report;
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Every entry below `dir` as "path: what", what being "dir MODE" or "file MODE SIZE
// BLOCKS-USED"; anything else shows as "other".
std::map<std::string, std::string> kept_tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(entry.path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string what = "other";
    if (S_ISDIR(st.st_mode)) what = std::string("dir ") + mode;
    if (S_ISREG(st.st_mode)) what = std::string("file ") + mode;
    tree[fs::relative(entry.path(), dir).native()] = what;
  }
  return tree;
}

TEST(KeepEvidence, HostileEntriesOfOutKeepOnlyOrdinaryFilesAndAreListed) {
  constexpr std::uint64_t CAP = 256 << 10;  // below the over-cap row, above the rest
  constexpr off_t SPARSE = 128 << 10;  // with data only in its first and last bytes
  struct Row {
    const char* name;  // in out/
    std::function<void(const fs::path& at)> plant;
    const char* kept;  // what DIR/CASE/out/NAME is then: "file", "dir", or "" for nothing
    const char* listed;  // "skipped", "link TARGET", "over_cap", or "" for none
  };
  const Row rows[] = {
      // A FIFO: kept, it would hang whatever reads the folder.
      {"fifo", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "", "skipped"},
      // A socket: nothing in it to keep.
      {"socket",
       [](const fs::path& p) {
         const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // A failed bind shows as the row's missing entry.
         (void)bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
         close(s);
       },
       "", "skipped"},
      // Links out of the workspace: an uploader following them would publish /etc and
      // its own environment; only their targets are recorded.
      {"etc-link", [](const fs::path& p) { fs::create_directory_symlink("/etc", p); }, "", "link /etc"},
      {"environ-link", [](const fs::path& p) { fs::create_symlink("/proc/self/environ", p); }, "",
       "link /proc/self/environ"},
      // A file the baker closed: opened up, kept readable.
      {"closed-file",
       [](const fs::path& p) {
         std::ofstream(p) << "closed";
         chmod(p.c_str(), 0000);
       },
       "file", ""},
      // A directory the baker closed, with a file in it: opened up, kept whole.
      {"closed-dir",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inner") << "inner";
         chmod(p.c_str(), 0000);
       },
       "dir", ""},
      // Data, a hole, data, under the cap: kept, the hole still a hole.
      {"sparse",
       [](const fs::path& p) {
         const UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         (void)!pwrite(fd.fd, "S", 1, 0);
         (void)!pwrite(fd.fd, "end", 3, SPARSE - 3);
       },
       "file", ""},
      // 2 GiB of hole: nothing on disk, but an uploader reads it as 2 GiB of zeros, so
      // it counts whole against the cap.
      {"sparse-2g",
       [](const fs::path& p) {
         const UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         (void)!ftruncate(fd.fd, off_t{2} << 30);
       },
       "", "over_cap 2147483648"},
      // More than the cap: not kept, listed with its size.
      {"over-cap", [](const fs::path& p) { std::ofstream(p) << std::string(CAP + 1, 'x'); }, "",
       "over_cap 262145"},
  };
  TestDir t;
  Tmpfs other(t.path / "tmpfs", "size=8m");
  const mode_t mask = current_umask();
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "DIR on another file system" : "DIR on the workspace's");
    if (across && !other.mounted) GTEST_SKIP() << "mount -t tmpfs refused: keeping across file systems untested";
    const fs::path ws = make_workspace(t.path / (across ? "a" : "s"));
    for (const Row& row : rows) row.plant(ws / "out" / row.name);
    // out/ itself closed last, as a baker may leave it.
    chmod((ws / "out").c_str(), 0555);
    const fs::path dir = (across ? other.at : t.path) / "evidence";

    const CaseReport report = keep_as_user(ws, {dir.native(), "c", false, CAP});
    ASSERT_EQ(report.notices, std::vector<std::string>{});
    ASSERT_TRUE(report.kept);
    const KeptEvidence& kept = *report.kept;
    const fs::path top = dir / "c";

    // Only directories and regular files, with the ordinary modes.
    for (const auto& [path, what] : kept_tree(top)) {
      SCOPED_TRACE(path);
      char expected[16];
      const bool is_dir = what.rfind("dir ", 0) == 0;
      const mode_t want = path == "command" ? 0755 & ~mask : (is_dir ? 0755 : 0644) & ~mask;
      std::snprintf(expected, sizeof expected, "%s %04o", is_dir ? "dir" : "file", want);
      EXPECT_EQ(what, expected);
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string rel = std::string("out/") + row.name;
      const fs::path at = top / rel;
      const std::string kept_as = !fs::exists(fs::symlink_status(at)) ? ""
                                  : fs::is_directory(fs::symlink_status(at)) ? "dir"
                                  : fs::is_regular_file(fs::symlink_status(at)) ? "file"
                                                                                : "other";
      EXPECT_EQ(kept_as, row.kept);
      std::string listed;
      if (std::find(kept.skipped.begin(), kept.skipped.end(), rel) != kept.skipped.end()) listed = "skipped";
      for (const KeptLink& link : kept.links) {
        if (link.path == rel) listed = "link " + link.target;
      }
      for (const KeptFile& f : kept.over_cap) {
        if (f.path == rel) listed = "over_cap " + std::to_string(f.size);
      }
      EXPECT_EQ(listed, row.listed);
    }
    EXPECT_EQ(read_text(top / "out" / "closed-file"), "closed");
    EXPECT_EQ(read_text(top / "out" / "closed-dir" / "inner"), "inner");
    struct stat st;
    ASSERT_EQ(stat((top / "out" / "sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, SPARSE);
    EXPECT_LT(st.st_blocks * 512, SPARSE / 2) << "the hole was written out";
    EXPECT_TRUE(read_text(top / "out" / "sparse") == "S" + std::string(SPARSE - 4, '\0') + "end");
    // DIR/CASE itself, as an uploader finds it.
    ASSERT_EQ(stat(top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    // The listed files, in name order: what the harness names and attaches.
    std::vector<std::string> files;
    for (const KeptFile& f : kept.files) files.push_back(f.path);
    EXPECT_EQ(files, (std::vector<std::string>{"command", "dat_dir/a.dat", "out/closed-dir/inner",
                                               "out/closed-file", "out/sparse", "stderr", "stdout"}));
    // No hidden leftovers beside it.
    EXPECT_EQ(names_in(dir), std::set<std::string>{"c"});
  }
}

TEST(KeepEvidence, AnOutThatIsALinkIsRecordedNotFollowed) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  fs::remove(ws / "out");
  fs::create_directory_symlink("/etc", ws / "out");
  const fs::path dir = t.path / "evidence";
  const CaseReport report = keep_as_user(ws, {dir.native(), "c", false});
  EXPECT_EQ(report.notices, std::vector<std::string>{});
  ASSERT_TRUE(report.kept);
  ASSERT_EQ(report.kept->links.size(), 1u);
  EXPECT_EQ(report.kept->links[0].path, "out");
  EXPECT_EQ(report.kept->links[0].target, "/etc");
  EXPECT_EQ(names_in(dir / "c"), (std::set<std::string>{"command", "dat_dir", "stderr", "stdout"}));
}

TEST(KeepEvidence, OnlyWhatThePolicyAsksFor) {
  TestDir t;
  struct Row {
    bool requested;
    bool always;
    bool failing;
    bool kept;
  };
  const Row rows[] = {
      {false, false, true, false},  // no --artifacts
      {true, false, false, false},  // a passing case under "failure"
      {true, false, true, true},
      {true, true, false, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(n);
    const fs::path ws = make_workspace(t.path / std::to_string(n++));
    CaseReport report;
    if (row.requested) report.keep = KeepRequest{(t.path / "evidence").native(), "c", row.always};
    {
      CaseReportScope scope(report);
      keep_evidence(ws, row.failing);
    }
    EXPECT_EQ(report.kept.has_value(), row.kept);
    // Copied, never moved: the workspace is the deletion's.
    EXPECT_TRUE(fs::exists(ws / "dat_dir" / "a.dat"));
    if (row.kept) {
      // No baker ran: its files are not made up.
      EXPECT_EQ(names_in(t.path / "evidence" / "c"), (std::set<std::string>{"dat_dir", "out"}));
      fs::remove_all(t.path / "evidence");
    }
  }
}

TEST(KeepEvidence, AnEarlierRunsEvidenceIsReplacedAnythingElseIsLeftAlone) {
  TestDir t;
  const fs::path dir = t.path / "evidence";
  const fs::path ws = make_workspace(t.path);
  std::ofstream(ws / "out" / "new") << "this run";
  std::ofstream(t.path / "regular") << "x";
  struct Row {
    const char* name;
    const char* mark;  // an entry of that name in the entry in the way; "" for none
    char kind;         // what the mark is: 'f' a file, 'd' a directory, 'l' a link to a file
    bool replaced;
  };
  const Row rows[] = {
      {"earlier-result", "result.json", 'f', true},  // an earlier run's, with its result
      {"earlier-command", "command", 'f', true},     // an earlier run's whose result.json was lost
      {"foreign", "", 'f', false},                   // someone else's: never touched
      // Someone else's whose entries only bear our names.
      {"foreign-command-dir", "command", 'd', false},
      {"foreign-result-link", "result.json", 'l', false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(dir / row.name / "out");
    std::ofstream(dir / row.name / "out" / "old") << "earlier run";
    const fs::path mark = dir / row.name / row.mark;
    if (*row.mark != '\0' && row.kind == 'f') std::ofstream(mark) << "x";
    if (*row.mark != '\0' && row.kind == 'd') fs::create_directory(mark);
    if (*row.mark != '\0' && row.kind == 'l') fs::create_symlink(t.path / "regular", mark);
    CaseReport report;
    report.keep = KeepRequest{dir.native(), row.name, false};
    report.baker_call = call_in(ws);
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    EXPECT_EQ(report.kept.has_value(), row.replaced);
    EXPECT_EQ(fs::exists(dir / row.name / "out" / "old"), !row.replaced);
    EXPECT_EQ(fs::exists(dir / row.name / "out" / "new"), row.replaced);
    EXPECT_EQ(report.notices,
              std::vector<std::string>{
                  row.replaced ? "evidence of an earlier run replaced: " + (dir / row.name).native()
                               : "evidence not kept: keep evidence: " + (dir / row.name).native() +
                                     " is in the way and is not evidence this suite kept (no "
                                     "result.json or command in it)"});
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"earlier-command", "earlier-result", "foreign",
                                                  "foreign-command-dir", "foreign-result-link"}));
}

TEST(KeepEvidence, AFailedCopyStillKeepsWhatTheBakerPrintedAndSaysWhatIsMissing) {
  TestDir t;
  Tmpfs small(t.path / "small", "size=64k");
  if (!small.mounted) GTEST_SKIP() << "mount -t tmpfs refused: the full file system is untested";
  const fs::path ws = make_workspace(t.path);
  std::ofstream(ws / "out" / "x.jsonl") << std::string(std::size_t{200} << 10, 'x');
  CaseReport report;
  report.keep = KeepRequest{small.at.native(), "c", false};
  report.baker_call = call_in(ws);
  {
    CaseReportScope scope(report);
    keep_evidence(ws, true);
  }
  ASSERT_EQ(report.notices.size(), 1u);
  EXPECT_EQ(report.notices[0].rfind("evidence kept without out: keep evidence: write " +
                                        (small.at / "c" / "out" / "x.jsonl").native() +
                                        ": No space left on device",
                                    0),
            0u)
      << report.notices[0];
  ASSERT_TRUE(report.kept);
  EXPECT_EQ(names_in(small.at / "c"), (std::set<std::string>{"command", "dat_dir", "stderr", "stdout"}));
  EXPECT_EQ(read_text(small.at / "c" / "stdout"), std::string("out\0put", 7));
  EXPECT_EQ(names_in(small.at), std::set<std::string>{"c"});
}

TEST(KeepEvidence, ADeepOutIsKeptWithAFewDescriptors) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  // 400 levels, made by descriptor: the path is longer than one call resolves.
  int fd = open((ws / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 400; ++i) {
    mkdirat(fd, "d", 0755);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(fd);
  // In a child whose descriptor limit leaves room for a dozen more.
  const fs::path dir = t.path / "evidence";
  const pid_t pid = fork();
  if (pid == 0) {
    const auto used = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    const rlimit low{static_cast<rlim_t>(used + 12), static_cast<rlim_t>(used + 12)};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    CaseReport report;
    report.keep = KeepRequest{dir.native(), "c", false};
    CaseReportScope scope(report);
    keep_evidence(ws, true);
    _exit(report.kept && report.notices.empty() && report.kept->files.size() == 2 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  std::string deepest = "out";
  for (int i = 0; i < 400; ++i) deepest += "/d";
  const UniqueFd kept(open((dir / "c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  EXPECT_EQ(fstatat(kept.fd, (deepest + "/f").c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(KeepEvidence, ACaseStoppedBeforeItsReleaseStillKeepsItsEvidence) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  std::ofstream(ws / "out" / "partial") << "partial";
  // A time limit or an interrupt raised the case's stop before its workspace went.
  const UniqueFd stop(eventfd(1, EFD_CLOEXEC));
  const CaseReport report = keep_as_user(ws, {(t.path / "evidence").native(), "c", false}, true, stop.fd);
  EXPECT_EQ(report.notices, std::vector<std::string>{});
  EXPECT_EQ(read_text(t.path / "evidence" / "c" / "out" / "partial"), "partial");
}

TEST(KeepEvidence, StopsCopyingWhenTheRunStopsAndKeepsTheStreams) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  for (int i = 0; i < 10; ++i) std::ofstream(ws / "out" / std::to_string(i)) << i;
  const fs::path dir = t.path / "evidence";
  const UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  KeepRequest request{dir.native(), "c", false};
  // The run stops as the keep reaches the fourth entry of out (dat_dir's one first).
  request.before_entry = [&](std::uint64_t entries) {
    const std::uint64_t one = 1;
    if (entries == 5) (void)!write(stop.fd, &one, sizeof one);
  };
  const CaseReport report = keep_as_user(ws, request, true, stop.fd);
  EXPECT_EQ(report.notices,
            std::vector<std::string>{"evidence kept without out: keep evidence: stopped with the run"});
  EXPECT_EQ(names_in(dir / "c"), (std::set<std::string>{"command", "dat_dir", "stderr", "stdout"}));
}

// The size cap: the baker's streams first, each at most half of it, a longer one kept
// by its first and last parts; the files of dat_dir and out share what is left, up to
// exactly the cap.
TEST(KeepEvidence, TheCapTakesTheStreamsFirstThenFilesUpToExactlyIt) {
  struct Row {
    const char* name;
    std::uint64_t cap;
    std::size_t stdout_size;  // stderr is "err"
    std::size_t out_size;     // of out/x; dat_dir/a.dat has 8 bytes
    bool out_kept;
  };
  const Row rows[] = {
      {"streams and files exactly the cap", 100, 10, 100 - 10 - 3 - 8, true},
      {"one byte past it", 100, 10, 100 - 10 - 3 - 8 + 1, false},
      // stdout's first 25 and last 25 bytes are kept, and cost 50.
      {"a stream past half the cap", 100, 200, 100 - 50 - 3 - 8, true},
  };
  TestDir t;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path ws = make_workspace(t.path / std::to_string(n));
    std::ofstream(ws / "out" / "x") << std::string(row.out_size, 'x');
    std::string printed;
    for (std::size_t i = 0; i < row.stdout_size; ++i) printed += static_cast<char>('a' + i % 26);
    BakerCall call = call_in(ws);
    call.stdout_bytes = spilling(ws.native(), {}, row.cap / 2);
    append(call.stdout_bytes, printed, "test");
    call.stderr_bytes = spilling(ws.native(), {}, row.cap / 2);
    append(call.stderr_bytes, "err", "test");
    CaseReport report;
    report.keep = KeepRequest{(t.path / "evidence").native(), "c" + std::to_string(n++), false, row.cap};
    report.baker_call = call;
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    ASSERT_EQ(report.notices, std::vector<std::string>{});
    ASSERT_TRUE(report.kept);
    const fs::path top = report.kept->dir;
    EXPECT_EQ(fs::exists(top / "out" / "x"), row.out_kept);
    std::vector<std::string> over;
    for (const KeptFile& f : report.kept->over_cap) over.push_back(f.path + " " + std::to_string(f.size));
    EXPECT_EQ(over, row.out_kept ? std::vector<std::string>{}
                                 : std::vector<std::string>{"out/x " + std::to_string(row.out_size)});
    const std::uint64_t half = row.cap / 2;
    const std::string kept_stdout =
        row.stdout_size <= half ? printed
                                : printed.substr(0, half - half / 2) +
                                      left_out_note(row.stdout_size - half, row.stdout_size, "") +
                                      printed.substr(row.stdout_size - half / 2);
    EXPECT_EQ(read_text(top / "stdout"), kept_stdout);
    const KeptFile& listed = report.kept->files.back();
    EXPECT_EQ(listed.path, "stdout");
    EXPECT_EQ(listed.size, kept_stdout.size());
    EXPECT_EQ(listed.left_out, row.stdout_size <= half ? 0 : row.stdout_size - half);
  }
}

// The entry cap counts every entry of dat_dir and out, at any depth: exactly the cap is
// kept; one more leaves out without reading it whole, and the rest is still kept.
TEST(KeepEvidence, TheEntryCapKeepsExactlyItsNumberAndRefusesOneMore) {
  constexpr std::uint64_t CAP = 20;
  TestDir t;
  for (const bool one_more : {false, true}) {
    SCOPED_TRACE(one_more ? "one more" : "exactly the cap");
    const fs::path ws = make_workspace(t.path / (one_more ? "more" : "exact"));
    // With dat_dir/a.dat: 1 + sub + 9 + 9 = 20 entries.
    fs::create_directory(ws / "out" / "sub");
    for (int i = 0; i < 9; ++i) {
      std::ofstream(ws / "out" / ("f" + std::to_string(i))) << i;
      std::ofstream(ws / "out" / "sub" / ("g" + std::to_string(i))) << i;
    }
    if (one_more) std::ofstream(ws / "out" / "sub" / "g9") << 9;
    const fs::path dir = t.path / (one_more ? "evidence-more" : "evidence-exact");
    KeepRequest request{dir.native(), "c", false};
    request.max_entries = CAP;
    const CaseReport report = keep_as_user(ws, request);
    ASSERT_TRUE(report.kept);
    if (!one_more) {
      EXPECT_EQ(report.notices, std::vector<std::string>{});
      EXPECT_EQ(report.kept->files.size(), 3u + 1 + 9 + 9);  // command, stderr, stdout too
      continue;
    }
    EXPECT_EQ(report.notices, std::vector<std::string>{
                                  "evidence kept without out: keep evidence: more than 20 entries in "
                                  "dat_dir and out: " + (ws / "out" / "sub").native()});
    EXPECT_EQ(names_in(dir / "c"), (std::set<std::string>{"command", "dat_dir", "stderr", "stdout"}));
  }
}

// A keep that fails after its hidden directory was made leaves nothing in DIR.
TEST(KeepEvidence, AKeepThatFailsLeavesNothingBehindInDir) {
  TestDir t;
  const fs::path ws = t.path / "gone";  // the workspace went before the keep
  const fs::path dir = t.path / "evidence";
  const CaseReport report = keep_as_user(ws, {dir.native(), "c", false});
  EXPECT_FALSE(report.kept);
  EXPECT_EQ(report.notices, std::vector<std::string>{"evidence not kept: keep evidence: open " + ws.native() +
                                                     ": No such file or directory (os error 2, ENOENT)"});
  EXPECT_EQ(names_in(dir), std::set<std::string>{});
}

// DIR is made with whatever levels above it are missing, as report paths are.
TEST(KeepEvidence, MakesTheMissingLevelsAboveDir) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  const fs::path dir = t.path / "a" / "b" / "evidence";
  const CaseReport report = keep_as_user(ws, {dir.native(), "c", false});
  EXPECT_EQ(report.notices, std::vector<std::string>{});
  EXPECT_EQ(read_text(dir / "c" / "dat_dir" / "a.dat"), std::string("arch\0ive", 8));
}

// A mount point in out, of any kind, is listed in skipped and nothing of it is kept: a
// bind mount of the same file system (a directory, or a single file) shows no change of
// device. In a mount namespace of a child of its own.
TEST(KeepEvidence, AMountPointOfAnyKindIsSkippedNotCopied) {
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside / "secrets");
  std::ofstream(outside / "secrets" / "SECRET") << "secret";
  std::ofstream(outside / "secret-file") << "secret";
  fs::create_directory(ws / "out" / "bound");
  std::ofstream(ws / "out" / "file") << "plain";
  std::ofstream(ws / "out" / "plain") << "plain";
  const fs::path dir = t.path / "evidence";
  const std::string result = in_child([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    if (mount((outside / "secrets").c_str(), (ws / "out" / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount((outside / "secret-file").c_str(), (ws / "out" / "file").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "skip: mount";
    }
    CaseReport report;
    report.keep = KeepRequest{dir.native(), "c", false};
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    if (!report.kept) return "not kept";
    std::string text = "skipped:";
    for (const std::string& path : report.kept->skipped) text += " " + path;
    text += "; kept:";
    for (const KeptFile& file : report.kept->files) text += " " + file.path;
    return text;
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private bind mount (" << result << ")";
  EXPECT_EQ(result, "skipped: out/bound out/file; kept: dat_dir/a.dat out/plain");
  EXPECT_EQ(names_in(dir / "c" / "out"), std::set<std::string>{"plain"});
}

// However deep the tree, each list holds at most KEPT_LIST_MAX_BYTES of paths and counts
// what it left out; what is kept does not depend on what is listed.
TEST(KeepEvidence, EachListIsBoundedAndCountsWhatItLeftOut) {
  constexpr int LEVELS = 60;
  const std::string name(200, 'd');  // each level adds 201 bytes to every path below it
  TestDir t;
  const fs::path ws = make_workspace(t.path);
  // By descriptor: the deepest paths are longer than one call resolves.
  int fd = open((ws / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < LEVELS; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    symlinkat("target", fd, "l");
  }
  close(fd);
  const fs::path dir = t.path / "evidence";
  const CaseReport report = keep_as_user(ws, {dir.native(), "c", false}, false);
  ASSERT_EQ(report.notices, std::vector<std::string>{});
  ASSERT_TRUE(report.kept);
  const KeptEvidence& kept = *report.kept;
  std::size_t file_bytes = 0;
  for (const KeptFile& f : kept.files) file_bytes += f.path.size();
  std::size_t link_bytes = 0;
  for (const KeptLink& l : kept.links) link_bytes += l.path.size() + l.target.size();
  EXPECT_LE(file_bytes, KEPT_LIST_MAX_BYTES);
  EXPECT_LE(link_bytes, KEPT_LIST_MAX_BYTES);
  EXPECT_GT(kept.not_listed.files, 0u);
  EXPECT_EQ(kept.files.size() + kept.not_listed.files, LEVELS + 1u);
  EXPECT_EQ(kept.links.size() + kept.not_listed.links, static_cast<std::size_t>(LEVELS));
  // Every file is kept all the same.
  std::size_t copied = 0;
  const UniqueFd top(open((dir / "c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int at = openat(top.fd, "out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < LEVELS && at >= 0; ++i) {
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    struct stat st;
    copied += at >= 0 && fstatat(at, "f", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }
  if (at >= 0) close(at);
  EXPECT_EQ(copied, static_cast<std::size_t>(LEVELS));
}

}  // namespace
}  // namespace preflight
