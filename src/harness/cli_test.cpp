/*
 * Runs argument lists through the command-line parser and checks what comes back: the options for
 * accepted lines, the exact error text for rejected ones. Both tables go through one small wrapper
 * that puts a program name in front of the arguments. Accepted rows start from default options,
 * let the row change what its arguments should change, and compare the two sides as rendered text.
 * Further tests turn parsed options into the list of checks in force and take the program name
 * from argv[0]. No state is shared between tests, so they can run in any order.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sstream>
#include <thread>

namespace preflight {
namespace {

// Takes the vector by value because it inserts argv[0] in front; the parser skips that entry, so
// without it the first real argument would be lost. The array has no null pointer at its end,
// which makes argc the only bound. The pointers need to live only for the call, since the result
// holds its texts as std::string.
std::variant<Options, CommandLineError> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "ridgecast_preflight");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

// Every field in one line, so a row shows at a glance what differs.
std::string describe(const Options& o) {
  // Lists are written with brackets around each element so that boundaries count: {"a", "b"} gives
  // [a][b], while {"ab"} gives [ab], and an empty list gives nothing after its label. A field left
  // out of this text cannot make an accepting row fail, so a new option needs its entry here as
  // well as its row.
  std::ostringstream s;
  s << "filters=";
  for (const auto& f : o.filters) s << "[" << f << "]";
  s << " skip=";
  for (const auto& f : o.skip) s << "[" << f << "]";
  // The scoped enums have no stream output of their own, so they appear as their position:
  // Format::Json prints as 2. Absent optional paths print as "-".
  s << " exact=" << o.exact << " list=" << o.list << " help=" << o.help << " time=" << o.report_time
    << " ignored=" << static_cast<int>(o.ignored) << " threads=" << o.test_threads
    << " format=" << static_cast<int>(o.format) << " color=" << static_cast<int>(o.color)
    << " junit=" << o.junit_path.value_or("-") << " summary=" << o.summary_path.value_or("-")
    << " artifacts=" << o.artifacts_dir.value_or("-") << " always=" << o.keep_always
    << " max_bytes=" << o.keep_max_bytes << " repeat=" << o.repeat
    << " reproducible=" << o.check_reproducible << " timeout=";
  // An absent limit prints as "-", which no number of seconds does, so "no limit" and any limit
  // stay distinct.
  if (o.timeout) {
    s << o.timeout->count();
  } else {
    s << "-";
  }
  s << " hermetic=" << o.hermetic << " env=";
  for (const auto& name : o.hermetic_env) s << "[" << name << "]";
  s << " bind=";
  for (const auto& path : o.hermetic_bind) s << "[" << path << "]";
  s << " flaky_result=" << static_cast<int>(o.flaky_result);
  return s.str();
}

TEST(CommandLine, AcceptsTheDialect) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the
  // expectation within the rule that test_threads is at least 1.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  struct Row {
    std::vector<const char*> args;
    // A plain function pointer, so the lambdas in the rows can capture nothing. That is why the
    // CPU count is put into the expected options by the loop below and not by a row.
    void (*expect)(Options&);
  };
  const Row rows[] = {
      // Defaults: every case, pretty, as many at once as there are CPUs, no time limit.
      {{}, [](Options&) {}},
      {{"accepts", "rejects"},
       [](Options& o) {
         // Arguments that are no option become filters, in the order given.
         o.filters = {"accepts", "rejects"};
       }},
      {{"--exact", "name"},
       [](Options& o) {
         o.exact = true;
         o.filters = {"name"};
       }},
      {{"--skip", "a", "--skip=b"},
       [](Options& o) {
         // --skip may be repeated and adds up, in both spellings. Options holding a single value,
         // such as --format, are rejected when given twice.
         o.skip = {"a", "b"};
       }},
      {{"--list"}, [](Options& o) { o.list = true; }},
      {{"--ignored"}, [](Options& o) { o.ignored = IgnoredCases::RunOnly; }},
      {{"--include-ignored"}, [](Options& o) { o.ignored = IgnoredCases::RunToo; }},
      {{"--test-threads", "1"}, [](Options& o) { o.test_threads = 1; }},
      {{"--test-threads=8"}, [](Options& o) { o.test_threads = 8; }},
      {{"-q"}, [](Options& o) { o.format = Format::Terse; }},
      // --format wins over --quiet whatever the order.
      {{"--format", "json", "--quiet"}, [](Options& o) { o.format = Format::Json; }},
      {{"--format=junit"}, [](Options& o) { o.format = Format::Junit; }},
      {{"--format=pretty"}, [](Options&) {}},
      {{"--color", "never"}, [](Options& o) { o.color = ColorChoice::Never; }},
      {{"--color=always"}, [](Options& o) { o.color = ColorChoice::Always; }},
      {{"--nocapture", "--show-output"}, [](Options&) {}},
      {{"--report-time"}, [](Options& o) { o.report_time = true; }},
      {{"--junit", "out/report.xml"}, [](Options& o) { o.junit_path = "out/report.xml"; }},
      {{"--summary", "summary.md"}, [](Options& o) { o.summary_path = "summary.md"; }},
      {{"--artifacts", "evidence"}, [](Options& o) { o.artifacts_dir = "evidence"; }},
      // Either order; failure is the default.
      {{"--artifacts-on", "always", "--artifacts=e"},
       [](Options& o) {
         o.artifacts_dir = "e";
         o.keep_always = true;
       }},
      {{"--artifacts=e", "--artifacts-on=failure"}, [](Options& o) { o.artifacts_dir = "e"; }},
      // Plain bytes, or binary units.
      {{"--artifacts=e", "--artifacts-max-size", "1000"},
       [](Options& o) {
         o.artifacts_dir = "e";
         o.keep_max_bytes = 1000;
       }},
      {{"--artifacts=e", "--artifacts-max-size=3G"},
       [](Options& o) {
         o.artifacts_dir = "e";
         // The shift is done in 64 bits because 3 GiB is 3221225472 bytes, more than a 32-bit int
         // can hold.
         o.keep_max_bytes = std::uint64_t{3} << 30;
       }},
      {{"--timeout", "2.5"}, [](Options& o) { o.timeout = std::chrono::duration<double>(2.5); }},
      {{"--timeout=99999999999"}, [](Options& o) { o.timeout = MAX_TIMEOUT; }},
      {{"--repeat", "20", "--check-reproducible"},
       [](Options& o) {
         // Both are kept together: repeating a case and baking it a second time for comparison do
         // not exclude each other.
         o.repeat = 20;
         o.check_reproducible = true;
       }},
      {{"--repeat=1000000"}, [](Options& o) { o.repeat = MAX_REPEAT; }},
      {{"--check-faults"}, [](Options& o) { o.check_faults = true; }},
      {{"--fault-points=7", "--check-faults"},
       [](Options& o) {
         o.check_faults = true;
         o.fault_points = 7;
       }},
      {{"--flaky-result", "pass", "--repeat", "3"},
       [](Options& o) {
         o.repeat = 3;
         o.flaky_result = FlakyResult::Pass;
       }},
      {{"--repeat=3", "--flaky-result=fail"}, [](Options& o) { o.repeat = 3; }},
      {{"--hermetic"}, [](Options& o) { o.hermetic = true; }},
      {{"--hermetic-env", "HTTP_PROXY", "--hermetic", "--hermetic-env=LANG"},
       [](Options& o) {
         // A variable's name comes before --hermetic here, so whether --hermetic is present can
         // only be judged once the whole line has been read. The names keep their order across
         // both spellings.
         o.hermetic = true;
         o.hermetic_env = {"HTTP_PROXY", "LANG"};
       }},
      // Shown where its links lead, as the sandbox binds it.
      {{"--hermetic", "--hermetic-bind", "/usr/bin/../lib", "--hermetic-bind=/usr/share"},
       [](Options& o) {
         o.hermetic = true;
         // The expected path is resolved on the machine running the test, because /usr/lib may
         // itself be a link. The second path is expected exactly as typed, so this row needs
         // /usr/share to exist and not be reached through a link.
         o.hermetic_bind = {std::filesystem::canonical("/usr/lib").native(), "/usr/share"};
       }},
      // After "--" everything is a filter; a lone "-" is one too.
      {{"--", "--list", "-q"},
       [](Options& o) {
         o.filters = {"--list", "-q"};
       }},
      {{"-"}, [](Options& o) { o.filters = {"-"}; }},
      // Help is answered before any value is checked.
      {{"-h", "--test-threads", "0"},
       [](Options& o) {
         // Starts over from bare defaults to drop the CPU count the loop has put in: a help
         // request comes back with test_threads at 1, and the invalid 0 after it causes no error.
         o = Options{};
         o.help = true;
       }},
      {{"--help"},
       [](Options& o) {
         o = Options{};
         o.help = true;
       }},
      {{"-qh"},
       [](Options& o) {
         // In a cluster of short options, h also discards what came before it: the q does not
         // leave the format at Terse.
         o = Options{};
         o.help = true;
       }},
  };
  for (const auto& row : rows) {
    // The defaults go in first and the row's change second, so a row can override the CPU count
    // or, as the help rows do, wipe it.
    Options expected;
    expected.test_threads = cpus;
    row.expect(expected);
    auto parsed = parse(row.args);
    // Must come before std::get<Options>, which throws when the variant holds an error. The
    // streamed std::get<CommandLineError> is evaluated only on failure, when that alternative is
    // the one held. The guard on row.args is for the first row, which has no arguments.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed))
        << (row.args.empty() ? "" : row.args[0]) << ": "
        << std::get<CommandLineError>(parsed).message;
    EXPECT_EQ(describe(std::get<Options>(parsed)), describe(expected))
        << (row.args.empty() ? "" : row.args[0]);
  }
}

TEST(CommandLine, RejectsWithTheDialectsMessages) {
  struct Row {
    std::vector<const char*> args;
    const char* message;
  };
  // Messages quote values as typed, not as resolved: /usr/.. is refused because it leads to /, yet
  // the text shows /usr/.. itself. Several rows sit just past a limit: 1000001 is MAX_REPEAT plus
  // one, and 17179869184G is 2^34 times 2^30, or 2^64, one more than 64 bits can hold. In -qz the
  // q is accepted and only z is named.
  const Row rows[] = {
      // Unknown options are named as written, without dashes or value.
      {{"--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--bogus=1"}, "Unrecognized option: 'bogus'"},
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-qz"}, "Unrecognized option: 'z'"},
      // The dialect's own texts.
      {{"--ignored", "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads=two"}, "argument for --test-threads must be a number > 0 (was two)"},
      {{"--test-threads=-1"}, "argument for --test-threads must be a number > 0 (was -1)"},
      {{"--test-threads=99999999999999999999999"},
       "argument for --test-threads must be a number > 0 (was 99999999999999999999999)"},
      {{"--format", "xml"}, "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--color=sometimes"},
       "argument for --color must be auto, always, or never (was sometimes)"},
      // Shape of the command line.
      {{"--test-threads"}, "Argument to option 'test-threads' missing"},
      {{"--list=yes"}, "Option 'list' does not take an argument"},
      {{"--format", "json", "--format=terse"}, "Option 'format' given more than once"},
      {{"--list", "--list"}, "Option 'list' given more than once"},
      // The time limit is a positive, finite number of seconds.
      {{"--repeat", "0"}, "argument for --repeat must not be 0"},
      {{"--repeat=ten"}, "argument for --repeat must be a number > 0 (was ten)"},
      {{"--repeat=1000001"}, "argument for --repeat must be at most 1000000 (was 1000001)"},
      {{"--check-reproducible=yes"}, "Option 'check-reproducible' does not take an argument"},
      {{"--fault-points", "5"}, "--fault-points needs --check-faults"},
      {{"--check-faults", "--fault-points=0"}, "argument for --fault-points must be a number > 0 (was 0)"},
      {{"--check-faults", "--fault-points=1000001"},
       "argument for --fault-points must be at most 1000000 (was 1000001)"},
      {{"--repeat=3", "--flaky-result", "ignore"}, "argument for --flaky-result must be fail or pass (was ignore)"},
      {{"--flaky-result=pass"}, "--flaky-result needs --repeat N"},
      {{"--timeout", "0"}, "argument for --timeout must be a number of seconds > 0 (was 0)"},
      {{"--timeout=-2"}, "argument for --timeout must be a number of seconds > 0 (was -2)"},
      {{"--timeout=soon"}, "argument for --timeout must be a number of seconds > 0 (was soon)"},
      {{"--timeout=inf"}, "argument for --timeout must be a number of seconds > 0 (was inf)"},
      {{"--timeout=nan"}, "argument for --timeout must be a number of seconds > 0 (was nan)"},
      {{"--timeout=1s"}, "argument for --timeout must be a number of seconds > 0 (was 1s)"},
      {{"--junit="}, "argument for --junit must be a file path"},
      {{"--summary="}, "argument for --summary must be a file path"},
      {{"--artifacts", ""}, "argument for --artifacts must be a directory path"},
      {{"--artifacts-on", "always"}, "--artifacts-on needs --artifacts DIR"},
      {{"--artifacts=e", "--artifacts-on=never"},
       "argument for --artifacts-on must be failure or always (was never)"},
      {{"--artifacts-max-size=1M"}, "--artifacts-max-size needs --artifacts DIR"},
      {{"--hermetic-env", "HOME"}, "--hermetic-env needs --hermetic"},
      {{"--hermetic", "--hermetic-env="},
       "argument for --hermetic-env must be the name of a variable (was )"},
      {{"--hermetic", "--hermetic-env", "A=1"},
       "argument for --hermetic-env must be the name of a variable (was A=1)"},
      {{"--hermetic-bind", "/usr"}, "--hermetic-bind needs --hermetic"},
      {{"--hermetic", "--hermetic-bind", "/no/such/path"},
       "argument for --hermetic-bind must be a path that exists (was /no/such/path)"},
      {{"--hermetic", "--hermetic-bind="}, "argument for --hermetic-bind must be a path that exists (was )"},
      {{"--hermetic", "--hermetic-bind", "/usr/.."},
       "argument for --hermetic-bind must be a path below / (was /usr/..): / would show the whole machine"},
      // A unit it does not know, a fraction, and a size past 64 bits.
      {{"--artifacts=e", "--artifacts-max-size=1T"},
       "argument for --artifacts-max-size must be a number of bytes, with K, M or G for KiB, "
       "MiB or GiB (was 1T)"},
      {{"--artifacts=e", "--artifacts-max-size=1.5M"},
       "argument for --artifacts-max-size must be a number of bytes, with K, M or G for KiB, "
       "MiB or GiB (was 1.5M)"},
      {{"--artifacts=e", "--artifacts-max-size=17179869184G"},
       "argument for --artifacts-max-size must be a number of bytes, with K, M or G for KiB, "
       "MiB or GiB (was 17179869184G)"},
  };
  for (const auto& row : rows) {
    auto parsed = parse(row.args);
    // Every row here has at least one argument, so args[0] can be read without the guard the
    // accepting test needs. A wrongly accepted line ends the test here, before std::get could
    // throw.
    ASSERT_TRUE(std::holds_alternative<CommandLineError>(parsed)) << row.args[0];
    EXPECT_EQ(std::get<CommandLineError>(parsed).message, row.message);
  }
}

// What a run proves beyond its cases, in one order whatever the command line's: nothing
// for a plain run; the flaky policy only where runs repeat, its default named too.
TEST(CommandLine, ChecksInForce) {
  // Renders each check as [option value], or [option] when it has no value, so one string
  // comparison covers content, order and count. The arguments must be acceptable, since std::get
  // throws on a rejected line. The returned entries own their strings and do not depend on the
  // parsed options, a temporary.
  const auto checks = [](const std::vector<const char*>& args) {
    std::string text;
    for (const CheckInForce& check : checks_in_force(std::get<Options>(parse(args)))) {
      text += "[" + check.option + (check.value ? " " + *check.value : "") + "]";
    }
    return text;
  };
  // Options that only shape reporting add no entry.
  EXPECT_EQ(checks({"--junit", "j.xml", "--ci", "github", "--report-time"}), "");
  // The timeout is typed first and listed last, and --hermetic comes before its variable and path
  // though typed after the variable. No --flaky-result is given, yet the default appears because
  // --repeat is there.
  EXPECT_EQ(checks({"--timeout=300", "--repeat", "20", "--hermetic-env", "HOME", "--check-reproducible",
                    "--hermetic", "--hermetic-bind", "/usr/share"}),
            "[--hermetic][--hermetic-env HOME][--hermetic-bind /usr/share][--check-reproducible][--repeat 20]"
            "[--flaky-result fail]"
            "[--timeout 300]");
  // The 100 is the default number of fault points, named although the command line does not give
  // it; changing FAULT_POINTS_PER_KIND means changing this text.
  EXPECT_EQ(checks({"--repeat=2", "--check-faults", "--check-reproducible"}),
            "[--check-reproducible][--check-faults][--fault-points 100][--repeat 2][--flaky-result fail]");
  // A fractional limit is written in its short form, 0.5, without trailing zeros, just as 300
  // above has no decimal point.
  EXPECT_EQ(checks({"--repeat=2", "--flaky-result=pass", "--timeout=0.5"}),
            "[--repeat 2][--flaky-result pass][--timeout 0.5]");
}

TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
  const char* with_dir[] = {"/opt/ci/bin/ridgecast_preflight"};
  const char* empty[] = {""};
  EXPECT_EQ(program_name(1, with_dir, "fallback"), "ridgecast_preflight");
  // An argv[0] that is present but empty leaves no component to take, so the fallback is used.
  EXPECT_EQ(program_name(1, empty, "fallback"), "fallback");
  // With argc at 0 the argv pointer may be null, so the count has to be checked before argv[0] is
  // read.
  EXPECT_EQ(program_name(0, nullptr, "fallback"), "fallback");
}

}  // namespace
}  // namespace preflight
