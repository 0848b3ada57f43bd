#include "progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace preflight {
namespace {

using namespace std::chrono_literals;

CaseOutcome pass() { return std::nullopt; }
constexpr CaseDescriptor A{"a", false, nullptr, {"suite.cpp", 1, 1, 1, 1}, {}, CaseKind::Unit, pass};

TEST(ProgressLine, TextShowsThePartsTheRunHas) {
  struct Row {
    RunProgress progress;
    const char* text;
  };
  const Row rows[] = {
      // --repeat alone
      {{.runs = 40, .runs_done = 12, .failed = 1, .elapsed = 8.9s}, "progress: runs 12 of 40, 1 failed, 8s"},
      // --check-faults alone, past a minute
      {{.fault_check = true, .fault_bakes = 120, .fault_bakes_done = 37, .elapsed = 65s},
       "progress: fault bakes 37 of 120, 0 failed, 1m05s"},
      // both, past an hour
      {{.runs = 4, .runs_done = 3, .fault_check = true, .fault_bakes = 9, .fault_bakes_done = 9, .failed = 2,
        .elapsed = 3725s},
       "progress: runs 3 of 4, fault bakes 9 of 9, 2 failed, 1h02m05s"},
  };
  for (const Row& row : rows) EXPECT_EQ(progress_text(row.progress), row.text);
}

// A console format that writes a case's name when it starts and its verdict when it
// ends, as the pretty one does with one case at a time.
Reporter console(std::ostream& out) {
  return Reporter{
      .run_started = [&out](std::size_t) { out << "\nrunning 1 test\n" << std::flush; },
      .case_started = [&out](const CaseDescriptor& d) { out << "test " << d.name << " ... " << std::flush; },
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished = [&out](const CaseDescriptor&, const CaseResult&) { out << "ok\n" << std::flush; },
      .run_finished = [&out](const RunSummary&) { out << "\ntest result: ok.\n" << std::flush; },
  };
}

// The lines a terminal shows for `bytes`, erase-line taking its line back to empty.
std::string on_screen(const std::string& bytes) {
  const std::string erase = "\r\x1b[K";
  std::string screen;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.compare(i, erase.size(), erase) == 0) {
      line.clear();
      i += erase.size() - 1;
    } else if (bytes[i] == '\n') {
      screen += line + "\n";
      line.clear();
    } else {
      line += bytes[i];
    }
  }
  return screen + line;
}

TEST(ProgressLine, DrawnAfterTheConsolesUnfinishedLineAndTakenBackBeforeItWrites) {
  std::ostringstream out;
  const Reporter reporter = with_progress_line(out, console);
  const RunProgress first{.runs = 2, .elapsed = 1s};
  RunProgress later = first;
  later.runs_done = 1;
  reporter.run_started(1);
  reporter.case_started(A);
  reporter.progress(first);
  reporter.progress(first);  // the same text: not drawn again
  reporter.progress(later);
  reporter.case_finished(A, {});
  reporter.progress(later);  // drawn again: the line feed took it away
  reporter.run_finished({});

  EXPECT_EQ(out.str(),
            "\nrunning 1 test\ntest a ... "
            "\r\x1b[Ktest a ... progress: runs 0 of 2, 0 failed, 1s"
            "\r\x1b[Ktest a ... progress: runs 1 of 2, 0 failed, 1s"
            "\r\x1b[Ktest a ... ok\n"
            "\r\x1b[Kprogress: runs 1 of 2, 0 failed, 1s"
            "\r\x1b[K\ntest result: ok.\n");
  // What a person sees in the end is what the console wrote without it.
  std::ostringstream plain;
  const Reporter without = console(plain);
  without.run_started(1);
  without.case_started(A);
  without.case_finished(A, {});
  without.run_finished({});
  EXPECT_EQ(on_screen(out.str()), plain.str());
}

}  // namespace
}  // namespace preflight
