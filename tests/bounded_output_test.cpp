// A baker that prints more than a message quotes, and one stopped by the time limit:
// the suite copy under test bounds its reports and keeps the whole streams, and what a
// stopped baker printed, against bakers each test writes as a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "excerpt.h"
#include "report_bounds.h"
#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;

// The failure message the pretty report shows for `name`.
std::string failure_message(const std::string& report, const std::string& name) {
  const std::string head = "---- " + name + " stdout ----\n";
  const auto start = report.find(head);
  if (start == std::string::npos) return "(no failure reported)";
  const auto end = report.rfind("\n\nfailures:\n");
  return report.substr(start + head.size(), end - start - head.size());
}

class BoundedOutput : public SuiteRun {
 protected:
  BoundedOutput() : SuiteRun() {}
};

// 3.25 MiB of numbered lines on stdout, then success: the rejection fails
// quoting the head and the tail, with the count left out and, when kept, where; the
// kept stdout is whole, or, under a cap below its size, its first and last parts with
// the count left out between them.
TEST_F(BoundedOutput, AStreamPastTheBoundIsQuotedByItsEndsAndKeptWithinTheCap) {
  const std::string body =
      "seq -f 'line %07g' 0 262143; printf 'the end'; echo short >&2; exit 0\n";
  std::string printed;
  for (int i = 0; i < 262144; ++i) {
    const std::string n = std::to_string(i);
    printed += "line " + std::string(7 - n.size(), '0') + n + "\n";
  }
  printed += "the end";
  ASSERT_GT(printed.size(), 3 * MESSAGE_QUOTE.whole_max);
  const std::size_t left_out = printed.size() - MESSAGE_QUOTE.head - MESSAGE_QUOTE.tail;
  const std::string quote_start = "expected non-zero exit; stdout=" + printed.substr(0, MESSAGE_QUOTE.head);
  const std::string quote_end = printed.substr(printed.size() - MESSAGE_QUOTE.tail) + " stderr=short\n";

  struct Row {
    const char* name;
    std::vector<std::string> keep_args;  // none: no keep
    std::size_t stream_cap;              // what the keep keeps of stdout; 0: all of it
  };
  const fs::path kept_root = dir / "evidence";
  const Row rows[] = {
      {"no keep", {}, 0},
      {"--artifacts", {"--artifacts", kept_root.native()}, 0},
      // Half of the cap for each stream: its first and last 256 KiB.
      {"--artifacts-max-size 1M", {"--artifacts", kept_root.native(), "--artifacts-max-size", "1M"}, 512 << 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path summary = dir / "summary.md";
    std::vector<std::string> args{"--exact", REJECTS, "--summary", summary.native()};
    args.insert(args.end(), row.keep_args.begin(), row.keep_args.end());
    const Outcome run = suite(body, args);
    ASSERT_EQ(run.status, 101 * 256) << run.err;
    const bool keep = !row.keep_args.empty();
    const std::string where = keep ? (kept_root / REJECTS / "stdout").native() : "";
    EXPECT_TRUE(failure_message(run.out, REJECTS) ==
                quote_start + left_out_note(left_out, printed.size(), where, row.stream_cap == 0) + quote_end)
        << failure_message(run.out, REJECTS).substr(MESSAGE_QUOTE.head, 500);
    EXPECT_LT(run.out.size(), 3 * MESSAGE_QUOTE.whole_max) << "the message is shown twice at most";
    EXPECT_LE(fs::file_size(summary), SUMMARY_MAX_BYTES);
    if (keep && row.stream_cap == 0) {
      EXPECT_TRUE(read_text(kept_root / REJECTS / "stdout") == printed);
    }
    if (row.stream_cap != 0) {
      const std::size_t half = row.stream_cap / 2;
      const std::string note = left_out_note(printed.size() - row.stream_cap, printed.size(), "");
      EXPECT_TRUE(read_text(kept_root / REJECTS / "stdout") ==
                  printed.substr(0, half) + note + printed.substr(printed.size() - half));
      const std::string entry = R"("path": "stdout", "size": )" + std::to_string(row.stream_cap + note.size()) +
                                R"(, "link": false, "left_out": )" + std::to_string(printed.size() - row.stream_cap);
      const std::string result = read_text(kept_root / REJECTS / "result.json");
      EXPECT_NE(result.find(entry), std::string::npos) << result;
      EXPECT_NE(result.find(R"("not_listed": {"files": 0, "skipped": 0, "links": 0, "over_cap": 0})"),
                std::string::npos)
          << result;
    }
    fs::remove_all(kept_root);
    fs::remove(summary);
  }
}

// A baker stopped by the time limit: the message keeps the cancel's words and shows
// what the baker printed until then; its streams and command are kept.
TEST_F(BoundedOutput, ABakerStoppedByTheTimeLimitKeepsWhatItPrinted) {
  const fs::path kept_root = dir / "evidence";
  const Outcome run = suite(
      "echo 'partial output before hang'; printf 'half a line' >&2; exec sleep 30\n",
      {"--exact", ACCEPTS, "--timeout", "1", "--artifacts", kept_root.native()});
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  EXPECT_EQ(failure_message(run.out, ACCEPTS),
            "time limit exceeded: still running after 1s\n"
            "spawn ridgecast: cancelled; stdout=partial output before hang\n stderr=half a line");
  const fs::path kept = kept_root / ACCEPTS;
  EXPECT_EQ(read_text(kept / "stdout"), "partial output before hang\n");
  EXPECT_EQ(read_text(kept / "stderr"), "half a line");
  EXPECT_NE(read_text(kept / "command").find("--landblocks 0xA9B4 --out"), std::string::npos);
}

}  // namespace
}  // namespace preflight
