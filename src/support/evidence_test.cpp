#include "evidence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "case_report.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// A workspace as a failing case leaves it: archives, and what the baker wrote into
// out/, a link that points back into the workspace and one that points outside it, a
// FIFO and a sub-directory among it.
fs::path make_workspace(const fs::path& at, std::size_t output_size = 5) {
  fs::path ws = at / "ws";
  fs::create_directories(ws / "dat_dir");
  fs::create_directories(ws / "out" / "sub");
  std::ofstream(ws / "dat_dir" / "a.dat", std::ios::binary) << std::string("arch\0ive", 8);
  std::ofstream(ws / "out" / "x.jsonl", std::ios::binary) << std::string(output_size, 'x');
  std::ofstream(ws / "out" / "sub" / "deep") << "deep\n";
  fs::create_symlink("../dat_dir/a.dat", ws / "out" / "inside");
  fs::create_symlink("/etc/passwd", ws / "out" / "outside");
  EXPECT_EQ(mkfifo((ws / "out" / "fifo").c_str(), 0600), 0);
  return ws;
}

BakerCall call_in(const fs::path& ws) {
  return {"/opt/baker dir/ridgecast",
          {"--dat-dir", (ws / "dat_dir").native(), "--landblocks", "0xA9B4", "--out",
           (ws / "out").native()},
          768,
          in_memory(std::string("out\0put", 7)),
          in_memory("err\xff")};
}

// Everything a keep must hold, moved or copied.
void expect_kept(const fs::path& kept, const fs::path& ws, const KeptEvidence& evidence) {
  EXPECT_EQ(evidence.dir, kept.native());
  EXPECT_TRUE(evidence.dir_fd);
  EXPECT_EQ(read_text(kept / "dat_dir" / "a.dat"), std::string("arch\0ive", 8));
  EXPECT_EQ(read_text(kept / "out" / "x.jsonl"), "xxxxx");
  EXPECT_EQ(read_text(kept / "out" / "sub" / "deep"), "deep\n");
  EXPECT_TRUE(fs::is_symlink(kept / "out" / "inside"));
  EXPECT_EQ(fs::read_symlink(kept / "out" / "inside"), "../dat_dir/a.dat");
  EXPECT_EQ(fs::read_symlink(kept / "out" / "outside"), "/etc/passwd");
  EXPECT_EQ(read_text(kept / "stdout"), std::string("out\0put", 7));
  EXPECT_EQ(read_text(kept / "stderr"), "err\xff");
  EXPECT_EQ(read_text(kept / "command"),
            "'/opt/baker dir/ridgecast' --dat-dir " + (kept / "dat_dir").native() +
                " --landblocks 0xA9B4 --out " + (kept / "out").native() + "\n" + COMMAND_NOTE);
  bool listed_link = false;
  for (const KeptFile& f : evidence.files) {
    if (f.path == "out/outside") listed_link = f.link && f.size == std::string("/etc/passwd").size();
    if (f.path == "stdout") {
      EXPECT_EQ(f.size, 7u);
    }
  }
  EXPECT_TRUE(listed_link);
  (void)ws;
}

TEST(KeepEvidence, MovesOnOneFileSystemAndCopiesAcrossKeepingLinksAsLinks) {
  TestDir t;
  Tmpfs other(t.path / "tmpfs", "size=4m");
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across);
    if (across && !other.mounted) GTEST_SKIP() << "mount -t tmpfs refused: copy across file systems untested";
    const fs::path ws = make_workspace(t.path / (across ? "a" : "s"));
    const fs::path dir = (across ? other.at : t.path) / "evidence";
    CaseReport report;
    report.keep = KeepRequest{dir.native(), "the_case", false};
    report.baker_call = call_in(ws);
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    EXPECT_EQ(report.notices, std::vector<std::string>{});
    ASSERT_TRUE(report.kept);
    expect_kept(dir / "the_case", ws, *report.kept);
    // A copy skips the FIFO and says so; a move takes it along as it is.
    EXPECT_EQ(report.kept->skipped, across ? std::vector<std::string>{"out/fifo"}
                                           : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / "the_case" / "out" / "fifo")), !across);
  }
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
    EXPECT_EQ(fs::exists(ws / "out"), !row.kept);
    if (row.kept) {
      // No baker ran: its files are not made up.
      EXPECT_FALSE(fs::exists(t.path / "evidence" / "c" / "stdout"));
      fs::remove_all(t.path / "evidence");
    }
  }
}

TEST(KeepEvidence, AFailedKeepIsANoticeAndLeavesNothingOfItsOwn) {
  TestDir t;
  // DIR/CASE already there: neither it nor the workspace is touched.
  {
    const fs::path ws = make_workspace(t.path / "in-the-way");
    const fs::path dir = t.path / "evidence";
    fs::create_directories(dir / "c");
    std::ofstream(dir / "c" / "earlier") << "earlier run";
    CaseReport report;
    report.keep = KeepRequest{dir.native(), "c", false};
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    EXPECT_EQ(report.notices, std::vector<std::string>{
                                  "evidence not kept: keep evidence: mkdir " + (dir / "c").native() +
                                  ": File exists (os error 17, EEXIST)"});
    EXPECT_FALSE(report.kept);
    EXPECT_EQ(read_text(dir / "c" / "earlier"), "earlier run");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "c"), {}), 1);
    EXPECT_TRUE(fs::exists(ws / "out" / "x.jsonl"));
  }
  // A full file system: DIR/CASE is removed again, DIR stays.
  Tmpfs small(t.path / "small", "size=64k");
  if (!small.mounted) GTEST_SKIP() << "mount -t tmpfs refused: the full file system is untested";
  const fs::path ws = make_workspace(t.path / "full", std::size_t{200} * 1024);
  CaseReport report;
  report.keep = KeepRequest{small.at.native(), "c", false};
  report.baker_call = call_in(ws);
  {
    CaseReportScope scope(report);
    keep_evidence(ws, true);
  }
  ASSERT_EQ(report.notices.size(), 1u);
  EXPECT_EQ(report.notices[0].rfind("evidence not kept: keep evidence: write " +
                                        (small.at / "c" / "out" / "x.jsonl").native() +
                                        ": No space left on device",
                                    0),
            0u)
      << report.notices[0];
  EXPECT_FALSE(report.kept);
  EXPECT_TRUE(fs::is_empty(small.at));
}

}  // namespace
}  // namespace preflight
