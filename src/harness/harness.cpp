#include "harness.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <variant>

#include "check.h"
#include "cli.h"
#include "report.h"
#include "runner.h"
#include "select.h"
#include "unique_fd.h"

namespace preflight {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 101;  // a case failed, or the command line was rejected
constexpr int EXIT_SIGNAL_BASE = 128;

void list(const Options& options, const Selection& selection) {
  switch (options.format) {
    case Format::Pretty:
    case Format::Junit:
      list_pretty(std::cout, selection);
      break;
    case Format::Terse:
      list_terse(std::cout, selection);
      break;
    case Format::Json:
      list_json(std::cout, selection);
      break;
  }
}

Reporter console_reporter(const Options& options, const std::string& program) {
  const bool color = options.color == ColorChoice::Always ||
                     (options.color == ColorChoice::Auto && ::isatty(STDOUT_FILENO) == 1);
  const ConsoleStyle style{color, options.report_time, options.test_threads == 1};
  switch (options.format) {
    case Format::Terse:
      return terse_reporter(std::cout, style);
    case Format::Json:
      return json_reporter(std::cout);
    case Format::Junit:
      return junit_reporter(std::cout, program);
    case Format::Pretty:
      break;
  }
  return pretty_reporter(std::cout, style);
}

// The whole report, or the error text naming the call and the path.
std::optional<std::string> write_report(UniqueFd& file, const std::string& path,
                                        const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_text("junit report", "write", path, errno);
    if (n == 0) return "junit report: write " + path + ": failed to write whole buffer";
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) return system_error_text("junit report", "close", path, errno);
  return std::nullopt;
}

}  // namespace

int test_main_static(const CaseDescriptor* const* cases, std::size_t count, int argc,
                     const char* const* argv, std::string_view help_epilogue) {
  const std::string program = program_name(argc, argv, "ridgecast_preflight");
  auto parsed = parse_command_line(argc, argv);
  if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
    std::cerr << "error: " << error->message << "\nRun '" << program
              << " --help' to see the options.\n"
              << std::flush;
    return EXIT_FAILED;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::cout << usage_text(program) << help_epilogue << std::flush;
    return EXIT_OK;
  }

  const Selection selection = select_cases(cases, count, options);
  if (options.list) {
    list(options, selection);
    return EXIT_OK;
  }

  // Opened before any case runs, so a bad path costs nothing. O_CLOEXEC: a baker
  // started by a case must not inherit it.
  UniqueFd junit_file;
  std::ostringstream junit_document;
  if (options.junit_path) {
    junit_file.reset(
        ::open(options.junit_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!junit_file) {
      std::cerr << "error: "
                << system_error_text("junit report", "open", *options.junit_path, errno) << "\n"
                << std::flush;
      return EXIT_FAILED;
    }
  }

  Reporter reporter = console_reporter(options, program);
  if (options.junit_path) reporter = tee(reporter, junit_reporter(junit_document, program));

  RunSettings settings;
  settings.threads = options.test_threads;
  settings.timeout = options.timeout;

  RunSummary summary;
  try {
    summary = run_selected(selection, settings, reporter);
  } catch (const CheckFailure& e) {
    std::cerr << "error: " << e.what() << "\n" << std::flush;
    return EXIT_FAILED;
  }

  int status = summary.failed == 0 ? EXIT_OK : EXIT_FAILED;
  if (options.junit_path) {
    if (auto error = write_report(junit_file, *options.junit_path, junit_document.str())) {
      std::cerr << "error: " << *error << "\n" << std::flush;
      status = EXIT_FAILED;
    }
  }
  if (summary.interrupted_by != 0) {
    const std::size_t reported = summary.passed + summary.failed + summary.ignored;
    const char* abbrev = sigabbrev_np(summary.interrupted_by);
    std::cerr << "run interrupted by SIG" << (abbrev != nullptr ? abbrev : "?") << "; "
              << plural(selection.cases.size() - reported, "case") << " not run\n"
              << std::flush;
    status = EXIT_SIGNAL_BASE + summary.interrupted_by;
  }
  return status;
}

}  // namespace preflight
