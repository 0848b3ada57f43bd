/*
 * Turns the command line into Options, or into the message for the first thing wrong with it.
 * Parsing has two stages: the arguments are first matched against OPTION_SPECS and stored as
 * Occurrences with their raw text, then each option's value is interpreted in a fixed order. The
 * second stage sets an option before any other that needs it, so the order in which the user wrote
 * them does not matter. checks_in_force goes the other way, from finished Options back to option
 * names and values, and usage_text holds the help. Nothing here prints or exits; that is left to
 * the caller.
 */
#include "cli.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace preflight {

namespace {

// One row of the table that drives the first stage. takes_value decides whether the following
// argument is consumed, so a wrong entry here shifts the meaning of everything after it;
// repeatable exempts the option from the check for duplicates.
struct OptionSpec {
  std::string_view name;  // long name, without dashes
  char short_name;        // 0: none
  bool takes_value;
  bool repeatable;
};

// The size must match the number of rows. A larger one would compile and leave a row with an empty
// name at the end, which "--=x" would then match; a smaller one does not compile.
constexpr std::array<OptionSpec, 29> OPTION_SPECS{{
    {"exact", 0, false, false},
    {"skip", 0, true, true},
    {"list", 0, false, false},
    {"ignored", 0, false, false},
    {"include-ignored", 0, false, false},
    {"test-threads", 0, true, false},
    {"format", 0, true, false},
    {"quiet", 'q', false, false},
    {"color", 0, true, false},
    // Accepted, with no effect: the cases print nothing to capture.
    {"nocapture", 0, false, false},
    {"show-output", 0, false, false},
    {"report-time", 0, false, false},
    {"junit", 0, true, false},
    {"summary", 0, true, false},
    {"artifacts", 0, true, false},
    {"artifacts-on", 0, true, false},
    {"artifacts-max-size", 0, true, false},
    {"timeout", 0, true, false},
    {"repeat", 0, true, false},
    {"flaky-result", 0, true, false},
    {"check-reproducible", 0, false, false},
    {"check-faults", 0, false, false},
    {"fault-points", 0, true, false},
    {"hermetic", 0, false, false},
    {"hermetic-env", 0, true, true},
    {"hermetic-bind", 0, true, true},
    {"ci", 0, true, false},
    {"help", 'h', false, false},
    {"version", 'V', false, false},
}};

// Matches whole names only, so "--time" is not taken for "--timeout". The pointer leads into the
// constant table and stays valid for the whole run, which is what lets an Occurrence keep it.
const OptionSpec* find_long(std::string_view name) {
  for (const auto& def : OPTION_SPECS) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// The 0 of rows without a short name cannot match, because a character out of a C string's text is
// never NUL.
const OptionSpec* find_short(char c) {
  for (const auto& def : OPTION_SPECS) {
    if (def.short_name == c) return &def;
  }
  return nullptr;
}

// What the command line said, before any value is interpreted.
struct Occurrence {
  // Never null: an unknown option ends parsing before an Occurrence is made.
  const OptionSpec* def;
  // Empty for a flag, and also for an option given an empty value, as in "--skip=".
  std::string value;
};

std::string single_quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Values of the option `name`, in command-line order.
std::vector<std::string> values_of(const std::vector<Occurrence>& seen, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& occurrence : seen) {
    if (occurrence.def->name == name) values.push_back(occurrence.value);
  }
  return values;
}

bool present(const std::vector<Occurrence>& seen, std::string_view name) {
  for (const auto& occurrence : seen) {
    if (occurrence.def->name == name) return true;
  }
  return false;
}

// from_chars takes no leading space or plus sign, and reports a number too large for size_t as an
// error. The comparison with the end of the text refuses trailing characters: "4x" parses as 4 but
// stops one character early.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  // The fixed format has no exponent, so "1e3" stops at the e and is refused below, while "0.5" is
  // read whole.
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan" as numbers, which are no usable limit.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// A size in bytes, or in KiB, MiB or GiB with a K, M or G after the number.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    const std::string_view units = "KMG";
    if (const auto unit = units.find(text.back()); unit != std::string_view::npos) {
      // The unit's place in "KMG" gives the shift: for "256M", M is at 1, so the shift is 20 and
      // the result 256 << 20 = 268435456 bytes. Lower-case letters are not units and fail as
      // trailing characters. A unit alone, such as "K", leaves an empty text, refused below.
      shift = 10 * (static_cast<int>(unit) + 1);
      text.remove_suffix(1);
    }
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Tested before shifting, since the shift would drop the high bits silently. With G the largest
  // number accepted is 17179869183, which is UINT64_MAX >> 30.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::size_t default_test_threads() {
  // 0 when the count is unknown; one case at a time is always possible.
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

}  // namespace

// Unknown options, missing arguments and duplicates are reported before any value is looked at. To
// add an option, give it a row in OPTION_SPECS, a block in the second stage and an entry in
// usage_text; if it depends on another option, its block must come after that one's.
std::variant<Options, CommandLineError> parse_command_line(int argc, const char* const* argv) {
  Options options;
  std::vector<Occurrence> seen;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Everything after a bare "--" is a filter, even when it starts with a dash. A "--" that
    // follows an option wanting a value does not get here, as it has been consumed as that value.
    if (arg == "--") {
      for (++i; i < argc; ++i) options.filters.emplace_back(argv[i]);
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::optional<std::string> inline_value;
      // Only the first '=' separates, so "--skip=a=b" has the value "a=b". The optional keeps
      // "--skip=", an empty value, apart from "--skip", which takes the next argument.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      const OptionSpec* def = find_long(name);
      if (def == nullptr) return CommandLineError{"Unrecognized option: " + single_quoted(name)};
      if (!def->takes_value) {
        // Refuses "--list=" as well, since an empty inline value is still a value.
        if (inline_value) {
          return CommandLineError{"Option " + single_quoted(name) + " does not take an argument"};
        }
        seen.push_back({def, {}});
      } else if (inline_value) {
        seen.push_back({def, *inline_value});
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like: "--skip --list" skips the cases with
        // "--list" in their name and lists nothing.
        seen.push_back({def, argv[++i]});
      } else {
        return CommandLineError{"Argument to option " + single_quoted(name) + " missing"};
      }
      continue;
    }
    // A lone "-" has no flag letters and falls through to the filters.
    if (arg.size() > 1 && arg[0] == '-') {
      // A cluster of short flags, "-qh"; none of the short options takes a value.
      for (char c : arg.substr(1)) {
        // A short option that took a value would need handling here: this loop records each letter
        // with an empty value and never looks at the next argument.
        const OptionSpec* def = find_short(c);
        if (def == nullptr) return CommandLineError{"Unrecognized option: " + single_quoted({&c, 1})};
        seen.push_back({def, {}});
      }
      continue;
    }
    options.filters.emplace_back(arg);
  }

  // The blocks below rely on this when they read values[0] and ignore the rest. Short and long
  // forms share a row, so "-q --quiet" counts as twice.
  for (const auto& def : OPTION_SPECS) {
    if (!def.repeatable && values_of(seen, def.name).size() > 1) {
      return CommandLineError{"Option " + single_quoted(def.name) + " given more than once"};
    }
  }

  // Help and version return before any value is interpreted, so "--help --format nonsense" still
  // shows the help, whereas an unknown option beside --help has already been refused. With both
  // given, help wins.
  if (present(seen, "help")) {
    options.help = true;
    return options;
  }
  if (present(seen, "version")) {
    options.version = true;
    return options;
  }

  options.exact = present(seen, "exact");
  options.skip = values_of(seen, "skip");
  options.list = present(seen, "list");
  options.report_time = present(seen, "report-time");

  const bool only_ignored = present(seen, "ignored");
  const bool include_ignored = present(seen, "include-ignored");
  if (only_ignored && include_ignored) {
    return CommandLineError{"the options --include-ignored and --ignored are mutually exclusive"};
  }
  options.ignored = only_ignored      ? IgnoredCases::RunOnly
                    : include_ignored ? IgnoredCases::RunToo
                                      : IgnoredCases::Report;

  options.test_threads = default_test_threads();
  // Replaces the default set just above. A negative number such as "-1" is consumed as the value
  // and then refused by parse_count, which reads unsigned numbers only.
  if (auto values = values_of(seen, "test-threads"); !values.empty()) {
    auto count = parse_count(values[0]);
    if (!count) {
      return CommandLineError{"argument for --test-threads must be a number > 0 (was " + values[0] +
                              ")"};
    }
    if (*count == 0) return CommandLineError{"argument for --test-threads must not be 0"};
    options.test_threads = *count;
  }

  // --quiet is applied first so that an explicit --format wins wherever it stands: "--format json
  // -q" gives JSON.
  if (present(seen, "quiet")) options.format = Format::Terse;
  if (auto values = values_of(seen, "format"); !values.empty()) {
    const std::string& v = values[0];
    if (v == "pretty") {
      options.format = Format::Pretty;
    } else if (v == "terse") {
      options.format = Format::Terse;
    } else if (v == "json") {
      options.format = Format::Json;
    } else if (v == "junit") {
      options.format = Format::Junit;
    } else {
      return CommandLineError{"argument for --format must be pretty, terse, json or junit (was " +
                              v + ")"};
    }
  }

  if (auto values = values_of(seen, "color"); !values.empty()) {
    const std::string& v = values[0];
    if (v == "auto") {
      options.color = ColorChoice::Auto;
    } else if (v == "always") {
      options.color = ColorChoice::Always;
    } else if (v == "never") {
      options.color = ColorChoice::Never;
    } else {
      return CommandLineError{"argument for --color must be auto, always, or never (was " + v +
                              ")"};
    }
  }

  if (auto values = values_of(seen, "ci"); !values.empty()) {
    const std::string& v = values[0];
    if (v == "github") {
      options.ci = CiFlavor::Github;
    } else if (v == "gitlab") {
      // "none" is accepted and leaves the field at its initial value, just as if the option were
      // absent.
      options.ci = CiFlavor::Gitlab;
    } else if (v != "none") {
      return CommandLineError{"argument for --ci must be github, gitlab or none (was " + v + ")"};
    }
  }

  if (auto values = values_of(seen, "junit"); !values.empty()) {
    // Reached by "--junit=" or by an empty argument, which a script with an unset variable easily
    // passes.
    if (values[0].empty()) return CommandLineError{"argument for --junit must be a file path"};
    options.junit_path = values[0];
  }

  if (auto values = values_of(seen, "summary"); !values.empty()) {
    if (values[0].empty()) return CommandLineError{"argument for --summary must be a file path"};
    options.summary_path = values[0];
  }

  if (auto values = values_of(seen, "artifacts"); !values.empty()) {
    if (values[0].empty()) {
      return CommandLineError{"argument for --artifacts must be a directory path"};
    }
    options.artifacts_dir = values[0];
  }
  if (auto values = values_of(seen, "artifacts-on"); !values.empty()) {
    if (values[0] != "failure" && values[0] != "always") {
      return CommandLineError{"argument for --artifacts-on must be failure or always (was " +
                              values[0] + ")"};
    }
    // Looks at the field set just above, so the block for --artifacts has to stay ahead of this
    // one and the next. The value is judged first: a bad word is reported even when --artifacts is
    // missing too.
    if (!options.artifacts_dir) return CommandLineError{"--artifacts-on needs --artifacts DIR"};
    options.keep_always = values[0] == "always";
  }
  if (auto values = values_of(seen, "artifacts-max-size"); !values.empty()) {
    const auto size = parse_size(values[0]);
    if (!size) {
      return CommandLineError{
          "argument for --artifacts-max-size must be a number of bytes, with K, M or G for "
          "KiB, MiB or GiB (was " + values[0] + ")"};
    }
    if (!options.artifacts_dir) return CommandLineError{"--artifacts-max-size needs --artifacts DIR"};
    options.keep_max_bytes = *size;
  }

  if (auto values = values_of(seen, "timeout"); !values.empty()) {
    auto seconds = parse_seconds(values[0]);
    if (!seconds) {
      return CommandLineError{"argument for --timeout must be a number of seconds > 0 (was " +
                              values[0] + ")"};
    }
    // A limit above MAX_TIMEOUT is shortened to it without a message, unlike --repeat and
    // --fault-points, which refuse a number over their maximum.
    options.timeout = std::min(std::chrono::duration<double>(*seconds), MAX_TIMEOUT);
  }

  if (auto values = values_of(seen, "repeat"); !values.empty()) {
    auto count = parse_count(values[0]);
    if (!count) {
      return CommandLineError{"argument for --repeat must be a number > 0 (was " + values[0] + ")"};
    }
    if (*count == 0) return CommandLineError{"argument for --repeat must not be 0"};
    if (*count > MAX_REPEAT) {
      return CommandLineError{"argument for --repeat must be at most " + std::to_string(MAX_REPEAT) +
                              " (was " + values[0] + ")"};
    }
    // At least 1 here, so a repeat of 0 can stand for "not given", both in the check for
    // --flaky-result and in checks_in_force.
    options.repeat = *count;
  }
  if (auto values = values_of(seen, "flaky-result"); !values.empty()) {
    if (values[0] != "fail" && values[0] != "pass") {
      return CommandLineError{"argument for --flaky-result must be fail or pass (was " + values[0] + ")"};
    }
    // Without repeated runs no case can be flaky.
    if (options.repeat == 0) return CommandLineError{"--flaky-result needs --repeat N"};
    options.flaky_result = values[0] == "pass" ? FlakyResult::Pass : FlakyResult::Fail;
  }
  options.check_reproducible = present(seen, "check-reproducible");
  options.check_faults = present(seen, "check-faults");
  // Needs check_faults to be set already. Unlike --repeat, zero and text that is no number share
  // one message.
  if (auto values = values_of(seen, "fault-points"); !values.empty()) {
    auto count = parse_count(values[0]);
    if (!count || *count == 0) {
      return CommandLineError{"argument for --fault-points must be a number > 0 (was " + values[0] + ")"};
    }
    if (*count > MAX_FAULT_POINTS_PER_KIND) {
      return CommandLineError{"argument for --fault-points must be at most " +
                              std::to_string(MAX_FAULT_POINTS_PER_KIND) + " (was " + values[0] + ")"};
    }
    if (!options.check_faults) return CommandLineError{"--fault-points needs --check-faults"};
    options.fault_points = *count;
  }

  options.hermetic = present(seen, "hermetic");
  for (const std::string& name : values_of(seen, "hermetic-env")) {
    // The option passes on a variable that already exists and sets none, so "NAME=value" is
    // refused instead of being taken for a name.
    if (name.empty() || name.find('=') != std::string::npos) {
      return CommandLineError{"argument for --hermetic-env must be the name of a variable (was " +
                              name + ")"};
    }
    // Inside the loop, so it fires only when the option was given; the same holds for
    // --hermetic-bind below.
    if (!options.hermetic) return CommandLineError{"--hermetic-env needs --hermetic"};
    options.hermetic_env.push_back(name);
  }
  for (const std::string& path : values_of(seen, "hermetic-bind")) {
    if (!options.hermetic) return CommandLineError{"--hermetic-bind needs --hermetic"};
    // The sandbox shows the path where its links lead, at that place.
    std::error_code error;
    // canonical makes the path absolute and resolves links and "..", and fails when the path does
    // not exist. The overload with an error code reports that through error, where the other would
    // throw out of the parser. The empty path is kept away from it and refused by its own test.
    const std::filesystem::path shown = path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, error);
    if (path.empty() || error) {
      return CommandLineError{"argument for --hermetic-bind must be a path that exists (was " + path + ")"};
    }
    // Compared after resolving, so "/usr/.." or a link to the root is caught as well as a plain
    // "/".
    if (shown == "/") {
      return CommandLineError{"argument for --hermetic-bind must be a path below / (was " + path +
                              "): / would show the whole machine"};
    }
    // The resolved path is what is stored, so checks_in_force names that one and not the spelling
    // the user gave.
    options.hermetic_bind.push_back(shown.native());
  }

  return options;
}

// Lists the checks in a fixed order, whatever the order on the command line, so that equal Options
// give equal lists. Options that depend on another appear only under it.
std::vector<CheckInForce> checks_in_force(const Options& options) {
  std::vector<CheckInForce> checks;
  if (options.hermetic) {
    checks.push_back({"--hermetic"});
    for (const std::string& name : options.hermetic_env) checks.push_back({"--hermetic-env", name});
    for (const std::string& path : options.hermetic_bind) checks.push_back({"--hermetic-bind", path});
  }
  if (options.check_reproducible) checks.push_back({"--check-reproducible"});
  if (options.check_faults) {
    checks.push_back({"--check-faults"});
    // Written even when the user left it out, so the list states the limit that really applied;
    // --flaky-result below is treated alike.
    checks.push_back({"--fault-points", std::to_string(options.fault_points)});
  }
  // A repeat of 1 is listed too: it was asked for, though a single run cannot disagree with
  // itself.
  if (options.repeat > 0) {
    checks.push_back({"--repeat", std::to_string(options.repeat)});
    checks.push_back({"--flaky-result", options.flaky_result == FlakyResult::Pass ? "pass" : "fail"});
  }
  if (options.timeout) {
    char seconds[32];
    // %g drops needless zeros, so 90 seconds reads "90" and a quarter of a second "0.25". It
    // prints six significant digits at most, which fits the buffer with room to spare.
    std::snprintf(seconds, sizeof seconds, "%g", options.timeout->count());
    checks.push_back({"--timeout", seconds});
  }
  return checks;
}

// A program can be started with no arguments at all or with an empty name, so argv[0] is tested
// before it is read.
std::string program_name(int argc, const char* const* argv, std::string_view fallback) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return std::string(fallback);
  std::string_view path = argv[0];
  // "build/suite" becomes "suite". A path that ends in a slash leaves nothing, and the fallback is
  // used for that too.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  return path.empty() ? std::string(fallback) : std::string(path);
}

std::string usage_text(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n";
  // The raw string starts with a line break, which makes the blank line after the usage line. The
  // text is kept by hand, apart from OPTION_SPECS and the parser: the defaults it names, such as
  // 100 points and 256M, are plain words here and must be changed together with the values they
  // describe.
  text += R"(
Runs the cases whose name contains any FILTER (all cases when none is given).

Options:
        --exact         Filters and --skip match whole case names only
        --skip FILTER   Skip cases whose name contains FILTER (repeatable)
        --list          List the selected cases instead of running them
        --ignored       Run only the ignored cases
        --include-ignored
                        Run the ignored cases as well
        --test-threads N
                        Run at most N cases at once (default: the number of CPUs)
        --format pretty|terse|json|junit
                        Console output format (default: pretty)
    -q, --quiet         Same as --format terse
        --color auto|always|never
                        Colour the verdicts (default: auto, on a terminal)
        --nocapture     Accepted; the cases print nothing
        --show-output   Accepted; the cases print nothing
        --report-time   Show each case's run time and what its baker used
        --junit PATH    Also write a JUnit XML report to PATH
        --summary PATH  Append a Markdown summary of the run to PATH
        --artifacts DIR
                        Keep each failed case's evidence in DIR/CASE: its
                        dat_dir and out, the baker's output, its command line
                        and result.json
        --artifacts-on failure|always
                        Keep failed cases' evidence only (default), or every
                        case's
        --artifacts-max-size SIZE
                        Keep at most SIZE bytes (K, M, G: KiB, MiB, GiB) per
                        case: the baker's output first, each stream at most
                        half of it (a longer one by its first and last
                        parts), then files of dat_dir and out; the files past
                        it are listed in result.json instead (default: 256M)
        --timeout SECONDS
                        Fail a case still running after SECONDS (default: no limit)
        --repeat N      Run each selected case N times, each run in a workspace of
                        its own, and show each case's tally (passed k of N runs;
                        flaky when its runs disagree)
        --flaky-result fail|pass
                        What a case whose runs disagree comes to: it fails the
                        run (fail, the default), or passes when its failed runs
                        all judged the baker (pass); every report still says
                        flaky, with its tally; needs --repeat
        --check-reproducible
                        Have the acceptance case bake a second time under varied
                        conditions (path, environment, TZ, locale, umask, HOME,
                        clock) and fail when the outputs differ, naming what
                        each difference follows
        --check-faults  Have each case bake again once per fault point: the
                        baker's tree killed before each change it makes under
                        out, each write or sync failed with ENOSPC and EIO;
                        fail when a sidecar is left beside an incomplete out
                        (or after a refusal), or a failed write ends in exit 0
                        with out incomplete (under --repeat: in every run)
        --fault-points N
                        Try at most N points of each kind (default: 100);
                        needs --check-faults
        --hermetic      Run each baker in a sandbox: the system and dat_dir
                        read-only, out writable, nothing else of this
                        machine, a private empty /tmp, /var/tmp, /run and
                        home, its own /proc, no network but its own loopback,
                        and only PATH, HOME, TMPDIR, LANG and TZ in its
                        environment
        --hermetic-env NAME
                        Pass the variable NAME through to a hermetic baker
                        (repeatable); needs --hermetic
        --hermetic-bind PATH
                        Show PATH of this machine read-only to a hermetic
                        baker, at its own place (repeatable); needs --hermetic
        --ci github|gitlab|none
                        The console is that CI service's job log: guard the
                        baker's text as it documents, show its commands inert
                        in every line, annotate each failed case and warn of
                        each pass in question, and give no baker the runner's
                        file-command variables (github); or fold each failure
                        and list the passes in question (gitlab); control
                        characters are always shown visibly
    -h, --help          Show this text
    -V, --version       Show the suite's version

Exit status: 0 when every case that ran passed; 101 when a case failed, no case
was selected (a run that judges nothing is no pass; --list is), the command line
was rejected or a report was lost (standard output or the --junit file could not
be written); 128+N when signal N interrupted the run.
)";
  return text;
}

}  // namespace preflight
