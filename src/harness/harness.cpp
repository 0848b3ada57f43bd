#include "harness.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "check.h"
#include "cli.h"
#include "fault_refusal.h"
#include "fd_output.h"
#include "progress_line.h"
#include "report.h"
#include "report_file.h"
#include "report_open.h"
#include "report_paths.h"
#include "runner.h"
#include "program_file.h"
#include "sandbox.h"
#include "select.h"
#include "spawn_child.h"
#include "startup.h"
#include "stop.h"
#include "unique_fd.h"
#include "utf8.h"

namespace preflight {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 101;  // a case failed, or the command line was rejected
constexpr int EXIT_SIGNAL_BASE = 128;

void list(std::ostream& out, const Options& options, const Selection& selection) {
  switch (options.format) {
    case Format::Pretty:
    case Format::Junit:
      list_pretty(out, selection);
      break;
    case Format::Terse:
      list_terse(out, selection);
      break;
    case Format::Json:
      list_json(out, selection);
      break;
  }
}

// "1 case", or under --repeat "37 runs": what a signal kept from running, of the
// `reported` (runs, and ignored cases, under --repeat).
std::string not_run_text(const Selection& selection, std::size_t repeat, std::size_t reported) {
  if (repeat == 0) return plural(selection.cases.size() - reported, "case");
  std::size_t asked = 0;
  for (const SelectedCase& selected : selection.cases) asked += selected.ignored ? 1 : repeat;
  return plural(asked - reported, "run");
}

// Where CI servers resolve the JUnit attachments from; empty (absolute paths) when the
// working directory cannot be named.
std::string working_dir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).native();
}

// 128 random bits as hex, from the kernel (no device file needed): the token of the
// guard around the baker's text on a GitHub Actions log, which the baker cannot guess.
// Nothing when the kernel gives none (a seccomp filter).
std::optional<std::string> random_token() {
  unsigned char bytes[16];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += HEX[byte >> 4];
    token += HEX[byte & 0xF];
  }
  return token;
}

// Whether `fd` is the very file standard output is (--junit /dev/stdout).
bool is_standard_output(int fd) {
  struct stat file{};
  struct stat console{};
  return fd >= 0 && ::fstat(fd, &file) == 0 && ::fstat(STDOUT_FILENO, &console) == 0 &&
         file.st_dev == console.st_dev && file.st_ino == console.st_ino;
}

// A long run keeps a progress line on the console for a person at a terminal. Not in a
// CI log (no person watches it, and it is a terminal only when the runner makes one), and
// not where the console carries a document (JSON, JUnit, the summary) a program reads.
bool progress_line_wanted(const Options& options, bool report_on_console) {
  return (options.repeat > 0 || options.check_faults) && options.ci == CiFlavor::None &&
         (options.format == Format::Pretty || options.format == Format::Terse) && !report_on_console &&
         ::isatty(STDOUT_FILENO) == 1;
}

Reporter console_reporter(std::ostream& out, const Options& options, const std::string& program,
                          const RunFacts* facts, bool progress_line) {
  const bool color = options.color == ColorChoice::Always ||
                     (options.color == ColorChoice::Auto && ::isatty(STDOUT_FILENO) == 1);
  ConsoleStyle style{color, options.report_time, options.test_threads == 1, options.repeat, facts, options.ci};
  // Drawn as the guarded lines are written, after every baker has ended.
  if (options.ci == CiFlavor::Github) style.guard_token = random_token;
  if (progress_line) {
    return with_progress_line(out, [&](std::ostream& console) {
      return options.format == Format::Terse ? terse_reporter(console, style) : pretty_reporter(console, style);
    });
  }
  switch (options.format) {
    case Format::Terse:
      return terse_reporter(out, style);
    case Format::Json:
      return json_reporter(out, facts);
    case Format::Junit:
      return junit_reporter(out, program, working_dir(), facts);
    case Format::Pretty:
      break;
  }
  return pretty_reporter(out, style);
}

// A line on standard error once bakers may have run: under --ci github made inert as
// every console line is, since it may name what a baker chose (a path, a file name).
void say(const Options& options, const std::string& lines) {
  std::cerr << (options.ci == CiFlavor::Github ? github_inert(lines) : lines) << std::flush;
}

// The whole report, or the error text naming the call and the path.
std::optional<std::string> write_report(std::string_view context, UniqueFd& file,
                                        const std::string& path, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_text(context, "write", path, errno);
    if (n == 0) {
      return std::string(context) + ": write " + decode_lossy(path) +
             ": failed to write whole buffer";
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) return system_error_text(context, "close", path, errno);
  return std::nullopt;
}

// Reads the baker's file for its digest into `into` on a thread of its own, then calls
// `done`; here and now when no thread can be had.
std::optional<std::jthread> read_baker(const BuildConfig& config, const ProgramFile& file,
                                       BakerIdentity& into, const std::function<void()>& done) {
  auto read = [&config, &file, &into, done] {
    try {
      into = identify_baker(config, file);
    } catch (const std::exception& e) {  // memory ran out: say so, and go on
      into.path = config.baker_path;
      into.standin = config.baker_is_standin;
      into.error = std::string("baker: ") + e.what();
    }
    done();
  };
  try {
    return std::jthread(read);
  } catch (const std::system_error&) {
    read();
    return std::nullopt;
  }
}

// Everything but the console's own failure; `console` is standard output.
int run_harness(const CaseDescriptor* const* cases, std::size_t count, int argc,
                const char* const* argv, const BuildConfig* config, std::ostream& console) {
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
    console << usage_text(program)
            << (config != nullptr ? build_facts_text(*config) : "")
            << std::flush;
    return EXIT_OK;
  }
  if (options.version) {
    console << program << " " << (config != nullptr ? config->version : "(version unknown)")
            << "\n" << std::flush;
    return EXIT_OK;
  }

  const Selection selection = select_cases(cases, count, options);
  if (options.list) {
    list(console, options, selection);
    return EXIT_OK;
  }
  // A run that would judge nothing passes nothing: a mistyped filter must not turn the
  // gate green. Said as a rejected command line is, before any report is touched.
  if (selection.cases.empty()) {
    std::cerr << "error: " << empty_selection_text(cases, count, options) << std::flush;
    return EXIT_FAILED;
  }
  // The guard's token is drawn at the end, when no baker runs any more; a kernel that
  // would refuse it is found out now, before anything runs.
  if (options.ci == CiFlavor::Github) {
    unsigned char probe = 0;
    ssize_t got;
    do {
      got = ::getrandom(&probe, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
      std::cerr << "error: --ci github: getrandom: " << describe_errno(errno) << "\n" << std::flush;
      return EXIT_FAILED;
    }
  }

  // Before anything is written: every baker runs under a keeper, which must be there to
  // start; and a baker asked to run hermetic never runs without its walls, which a
  // keeper puts up once here without a baker.
  if (const std::string unusable = keeper_unusable(); !unusable.empty()) {
    std::cerr << "error: " << unusable << "\n" << std::flush;
    return EXIT_FAILED;
  }
  // Nor runs a fault check without its faults: the same keeper shows they can be made.
  const KeeperProbe probe =
      options.hermetic || options.check_faults ? probe_keeper(options.hermetic, options.check_faults) : KeeperProbe{};
  if (probe.fault_step >= 0) {
    const FaultRefusal refusal = fault_refusal(probe.fault_step, probe.fault_errno);
    std::cerr << "error: --check-faults: the baker's calls cannot be intercepted here: " << refusal.failure
              << "\n  why: " << refusal.reason << "\n  what you can do: " << refusal.remedy << "\n"
              << std::flush;
    return EXIT_FAILED;
  }
  if (!probe.failure.empty()) {
    std::cerr << "error: " << probe.failure << "\n" << std::flush;
    return EXIT_FAILED;
  }
  if (probe.sandbox_step >= 0) {
    const SandboxRefusal refusal = sandbox_refusal_here(probe.sandbox_step, probe.sandbox_errno);
    std::cerr << "error: --hermetic: the baker cannot be sandboxed here: " << refusal.failure
              << "\n  why: " << refusal.reason << "\n  what you can do: " << refusal.remedy
              << "; or run without --hermetic, and the baker sees this machine as it is\n"
              << std::flush;
    return EXIT_FAILED;
  }

  // Before any case runs, so a bad path costs nothing and no stale report outlives
  // the start; nothing is made for reports that could not stand together.
  if (const auto conflict =
          report_paths_conflict(options.junit_path, options.summary_path, options.artifacts_dir)) {
    std::cerr << "error: " << *conflict << "\n" << std::flush;
    return EXIT_FAILED;
  }
  std::optional<ReportFile> junit_file;
  std::ostringstream junit_document;
  if (options.junit_path) {
    try {
      make_report_parents("junit report", *options.junit_path);
      junit_file.emplace(start_report_file(*options.junit_path));
    } catch (const CheckFailure& e) {
      std::cerr << "error: " << e.message() << "\n" << std::flush;
      return EXIT_FAILED;
    }
  }

  // Appended to, never truncated: other steps of a CI job write to the same file.
  UniqueFd summary_file;
  std::ostringstream summary_document;
  if (options.summary_path) {
    try {
      make_report_parents("summary report", *options.summary_path);
      summary_file = open_appended("summary report", *options.summary_path);
    } catch (const CheckFailure& e) {
      std::cerr << "error: " << e.message() << "\n" << std::flush;
      return EXIT_FAILED;
    }
  }

  // What the run judges, found once: where the cases will work, now, and the baker's
  // digest, on a thread of its own while the first cases set up; the reports hold back
  // their first lines until it is read (held_until_released), so the cases never wait
  // for it, and the lines follow the moment it is.
  std::optional<RunFacts> facts;
  if (config != nullptr) {
    facts = RunFacts{program, config->version, {}, workspace_place(config->scratch_volume),
                     checks_in_force(options)};
  }
  const RunFacts* run_facts = facts ? &*facts : nullptr;
  const bool report_on_console = (junit_file && is_standard_output(junit_file->file.fd)) ||
                                 (options.summary_path && is_standard_output(summary_file.fd));
  Reporter reporter = console_reporter(console, options, program, run_facts,
                                       progress_line_wanted(options, report_on_console));
  if (options.junit_path) {
    reporter = tee(reporter, junit_reporter(junit_document, program, working_dir(), run_facts));
  }
  if (options.summary_path) {
    reporter = tee(reporter, summary_reporter(summary_document, program, run_facts, options.ci));
  }
  const HeldReporter held = held_until_released(reporter);
  if (!facts) held.release();

  RunSettings settings;
  settings.threads = options.test_threads;
  settings.timeout = options.timeout;
  if (options.artifacts_dir) settings.artifacts_dir = *options.artifacts_dir;
  settings.keep_always = options.keep_always;
  settings.keep_max_bytes = options.keep_max_bytes;
  settings.repeat = options.repeat;
  settings.check_reproducible = options.check_reproducible;
  settings.check_faults = options.check_faults;
  settings.fault_points = options.fault_points;
  settings.flaky_result = options.flaky_result;
  // The runner's file commands: a baker that writes to them sets the environment and
  // the PATH of the job's later steps.
  std::vector<std::string> hermetic_env = options.hermetic_env;
  if (options.ci == CiFlavor::Github) {
    settings.withheld_variables.assign(GITHUB_FILE_COMMAND_VARIABLES.begin(),
                                       GITHUB_FILE_COMMAND_VARIABLES.end());
    std::erase_if(hermetic_env, [](const std::string& name) {
      return std::find(GITHUB_FILE_COMMAND_VARIABLES.begin(), GITHUB_FILE_COMMAND_VARIABLES.end(), name) !=
             GITHUB_FILE_COMMAND_VARIABLES.end();
    });
  }
  if (options.hermetic) settings.sandbox = SandboxSettings{hermetic_env, options.hermetic_bind, user_home()};
  // The baker's file, opened once for the whole run: the digest reads it, and every
  // bake of the run starts it from this descriptor (program_file.h).
  std::optional<ProgramFile> baker_file;
  if (config != nullptr) {
    baker_file.emplace(open_program_file(config->baker_path));
    settings.baker_file = &*baker_file;
  }

  // Blocked and watched from before the first case thread until the last report and
  // the JUnit file are written, so no signal can end the process before them.
  std::optional<SignalWatch> signals;
  // After the watch: it starts with the signals blocked, and is joined before the
  // watch ends.
  std::optional<std::jthread> reading;
  RunSummary summary;
  try {
    signals.emplace();
    if (facts) reading = read_baker(*config, *baker_file, facts->baker, held.release);
    summary = run_selected(selection, settings, held.reporter, *signals);
  } catch (const CheckFailure& e) {
    say(options, "error: " + e.message() + "\n");
    return EXIT_FAILED;
  }

  int status = run_passed(summary) ? EXIT_OK : EXIT_FAILED;
  if (junit_file) {
    try {
      put_report_in_place(*junit_file, junit_document.str());
    } catch (const CheckFailure& e) {
      say(options, "error: " + e.message() + "\n");
      status = EXIT_FAILED;
    }
  }
  if (options.summary_path) {
    if (auto error = write_report("summary report", summary_file, *options.summary_path,
                                  summary_document.str())) {
      say(options, "error: " + *error + "\n");
      status = EXIT_FAILED;
    }
  }
  if (summary.interrupted_by != 0) {
    const std::size_t reported = summary.passed + summary.failed + summary.ignored;
    const char* abbrev = sigabbrev_np(summary.interrupted_by);
    say(options, "run interrupted by SIG" + std::string(abbrev != nullptr ? abbrev : "?") + "; " +
                     not_run_text(selection, options.repeat, reported) + " not run\n");
    status = EXIT_SIGNAL_BASE + summary.interrupted_by;
  }
  return status;
}

}  // namespace

int test_main_static(const CaseDescriptor* const* cases, std::size_t count, int argc,
                     const char* const* argv, const BuildConfig* config) {
  if (auto error = settle_process_state()) {
    std::cerr << "error: " << *error << "\n" << std::flush;
    return EXIT_FAILED;
  }
  // A console that goes away (a closed pipe, a full disk) stops the console report,
  // not the run: the cases run to their end, their bakers are reaped and their
  // workspaces deleted, and a --junit report is still written whole.
  FdOutput console(STDOUT_FILENO, "stdout");
  int status = run_harness(cases, count, argc, argv, config, console.stream);
  if (const auto& error = console.finish()) {
    std::cerr << "error: console report: " << *error << "\n" << std::flush;
    // A lost report is a failed run; an interrupted one keeps its own status.
    if (status == EXIT_OK) status = EXIT_FAILED;
  }
  return status;
}

}  // namespace preflight
