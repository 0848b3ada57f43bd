// The entry from command line to exit status, with fake cases and captured streams.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "check.h"
#include "test_support.h"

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

// Descriptor `fd` points at `target` until destroyed.
struct Redirect {
  Redirect(int fd_, int target) : fd(fd_), saved(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)) {
    std::cout.flush();
    std::cerr.flush();
    ::dup2(target, fd);
  }
  ~Redirect() {
    ::dup2(saved, fd);
    ::close(saved);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  int fd;
  int saved;
};

std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Runs the entry with standard output and error captured as the process's descriptors
// (the console report is written to descriptor 1 itself), or standard output on
// `stdout_path` when given.
Outcome run_main(std::vector<const char*> args, const char* stdout_path = nullptr) {
  args.insert(args.begin(), "/some/dir/suite");
  const int out = stdout_path != nullptr ? ::open(stdout_path, O_WRONLY | O_CLOEXEC)
                                         : ::memfd_create("out", MFD_CLOEXEC);
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  int status;
  {
    Redirect to_out(STDOUT_FILENO, out);
    Redirect to_err(STDERR_FILENO, err);
    status = test_main_static(REGISTRY, std::size(REGISTRY), static_cast<int>(args.size()),
                              args.data());
    std::cerr.flush();
  }
  return {status, stdout_path != nullptr ? (::close(out), "") : contents(out), contents(err)};
}

TEST(Harness, ExitStatusAndStreamsFollowTheCommandLineAndTheCases) {
  struct Row {
    std::vector<const char*> args;
    const char* stdout_path;  // nullptr: captured
    int status;
    const char* out;  // a line that must be on standard output, or "" for none at all
    const char* err;  // exactly what standard error holds
  };
  const TestDir dir;
  const std::string fifo = (dir.path / "summary.md").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string no_reader =
      "error: summary report: " + fifo + " is a FIFO that no process has open for reading\n";
  // Reports in levels that do not exist yet are made there; two reports at one file are
  // refused before anything runs.
  const std::string nested = (dir.path / "reports" / "ci" / "junit.xml").native();
  const std::string one_file = (dir.path / "report").native();
  const std::string two_reports = "error: --junit " + one_file + " and --summary " + one_file +
                                  " lead to one file: each report needs a file of its own\n";
  const Row rows[] = {
      {{"--bogus"},
       nullptr,
       101,
       "",
       "error: Unrecognized option: 'bogus'\nRun 'suite --help' to see the options.\n"},
      {{"--test-threads=0"},
       nullptr,
       101,
       "",
       "error: argument for --test-threads must not be 0\nRun 'suite --help' to see the "
       "options.\n"},
      {{"--help"}, nullptr, 0, "Usage: suite [OPTIONS] [FILTERS...]\n", ""},
      {{"--list"},
       nullptr,
       0,
       "suite_accepts: test\nsuite_rejects: test\nsuite_slow: test\n\n3 tests, 0 benchmarks\n",
       ""},
      // One case fails, the other still runs and passes: 101.
      {{"--color=never"},
       nullptr,
       101,
       "test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished "
       "in ",
       ""},
      // The passing case alone, by its whole name: 0.
      {{"--color=never", "--exact", "suite_accepts"},
       nullptr,
       0,
       "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in ",
       ""},
      // A run that would judge nothing is no pass: a mistyped filter says so, with the
      // filters and the names there are, as a rejected command line, running nothing.
      {{"--color=never", "no_such_case", "--skip", "x"},
       nullptr,
       101,
       "",
       "error: no case selected by: the filter 'no_such_case' (parts of names); --skip 'x'\n"
       "the cases are:\n    suite_accepts\n    suite_rejects\n    suite_slow\n"},
      {{"--exact", "suite", "suite_accepted"},
       nullptr,
       101,
       "",
       "error: no case selected by: the filters 'suite' or 'suite_accepted' (whole names, --exact)\n"
       "the cases are:\n    suite_accepts\n    suite_rejects\n    suite_slow\n"},
      // Listing what such filters select is no run: it lists nothing and succeeds.
      {{"--list", "--exact", "suite"}, nullptr, 0, "0 tests, 0 benchmarks\n", ""},
      {{"--version"}, nullptr, 0, "suite (version unknown)\n", ""},
      // A report that cannot be put at its path stops the run before any case, naming
      // call and path: here the file it is written to first, in the path's directory.
      {{"--junit", "/dev/null/report.xml"},
       nullptr,
       101,
       "",
       "error: junit report: open /dev/null: Not a directory (os error 20, ENOTDIR)\n"},
      {{"--color=never", "--exact", "suite_accepts", "--junit", nested.c_str()},
       nullptr,
       0,
       "test result: ok. 1 passed;",
       ""},
      {{"--junit", one_file.c_str(), "--summary", one_file.c_str()}, nullptr, 101, "", two_reports.c_str()},
      // Nor does the run wait at start for a reader of the summary.
      {{"--color=never", "--summary", fifo.c_str()}, nullptr, 101, "", no_reader.c_str()},
      // One that cannot be written fails a run whose cases passed.
      {{"--color=never", "--junit", "/dev/full", "suite_accepts"},
       nullptr,
       101,
       "test suite_accepts ... ok\n",
       "error: junit report: write /dev/full: No space left on device (os error 28, ENOSPC)\n"},
      // A report that cannot be written is a lost report, whatever the cases did: the
      // console (standard output) and the listing alike.
      {{"--format", "json", "suite_accepts"},
       "/dev/full",
       101,
       "",
       "error: console report: write stdout: No space left on device (os error 28, ENOSPC)\n"},
      {{"--list"},
       "/dev/full",
       101,
       "",
       "error: console report: write stdout: No space left on device (os error 28, ENOSPC)\n"},
  };
  for (const auto& row : rows) {
    const Outcome o = run_main(row.args, row.stdout_path);
    EXPECT_EQ(o.status, row.status) << row.args[0];
    if (*row.out == '\0') {
      EXPECT_EQ(o.out, "") << row.args[0];
    } else {
      EXPECT_NE(o.out.find(row.out), std::string::npos) << row.args[0] << "\n" << o.out;
    }
    EXPECT_EQ(o.err, row.err) << row.args[0];
  }
  EXPECT_NE(read_text(nested).find("<testsuites "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(one_file));
}

}  // namespace
}  // namespace preflight
