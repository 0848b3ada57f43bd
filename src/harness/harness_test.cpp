// The entry from command line to exit status, with fake cases and captured streams.
#include "harness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "check.h"

namespace preflight {
namespace {

CaseOutcome pass() { return std::nullopt; }
CaseOutcome fail_check() { fail("expected exit 1, got 0"); }

constexpr CaseDescriptor make(const char* name, CaseOutcome (*body)(), bool ignored = false) {
  return {name, ignored, nullptr, {"harness_test.cpp", 1, 1, 1, 1}, {}, CaseKind::Integration,
          body};
}

constexpr CaseDescriptor ACCEPTS = make("suite_accepts", pass);
constexpr CaseDescriptor REJECTS = make("suite_rejects", fail_check);
constexpr CaseDescriptor SLOW = make("suite_slow", fail_check, true);
const CaseDescriptor* const REGISTRY[] = {&ACCEPTS, &REJECTS, &SLOW};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_main(std::vector<const char*> args) {
  args.insert(args.begin(), "/some/dir/suite");
  std::ostringstream out;
  std::ostringstream err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status =
      test_main_static(REGISTRY, std::size(REGISTRY), static_cast<int>(args.size()), args.data());
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, out.str(), err.str()};
}

TEST(Harness, ExitStatusAndStreamsFollowTheCommandLineAndTheCases) {
  struct Row {
    std::vector<const char*> args;
    int status;
    const char* out;  // a line that must be on standard output, or "" for none at all
    const char* err;  // exactly what standard error holds
  };
  const Row rows[] = {
      {{"--bogus"},
       101,
       "",
       "error: Unrecognized option: 'bogus'\nRun 'suite --help' to see the options.\n"},
      {{"--test-threads=0"},
       101,
       "",
       "error: argument for --test-threads must not be 0\nRun 'suite --help' to see the "
       "options.\n"},
      {{"--help"}, 0, "Usage: suite [OPTIONS] [FILTERS...]\n", ""},
      {{"--list"},
       0,
       "suite_accepts: test\nsuite_rejects: test\nsuite_slow: test\n\n3 tests, 0 benchmarks\n",
       ""},
      // One case fails, the other still runs and passes: 101.
      {{"--color=never"},
       101,
       "test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished "
       "in ",
       ""},
      // The passing case alone, by its whole name: 0.
      {{"--color=never", "--exact", "suite_accepts"},
       0,
       "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in ",
       ""},
      // Nothing selected is no failure.
      {{"--color=never", "no_such_case"},
       0,
       "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in ",
       ""},
      // A report that cannot be opened stops the run before any case, naming call and path.
      {{"--junit", "/dev/null/report.xml"},
       101,
       "",
       "error: junit report: open /dev/null/report.xml: Not a directory (os error 20, ENOTDIR)\n"},
      // One that cannot be written fails a run whose cases passed.
      {{"--color=never", "--junit", "/dev/full", "suite_accepts"},
       101,
       "test suite_accepts ... ok\n",
       "error: junit report: write /dev/full: No space left on device (os error 28, ENOSPC)\n"},
  };
  for (const auto& row : rows) {
    const Outcome o = run_main(row.args);
    EXPECT_EQ(o.status, row.status) << row.args[0];
    if (*row.out == '\0') {
      EXPECT_EQ(o.out, "") << row.args[0];
    } else {
      EXPECT_NE(o.out.find(row.out), std::string::npos) << row.args[0] << "\n" << o.out;
    }
    EXPECT_EQ(o.err, row.err) << row.args[0];
  }
}

}  // namespace
}  // namespace preflight
