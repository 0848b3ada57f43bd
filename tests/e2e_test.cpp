// The suite executable end to end, against bakers each test writes as a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "archive.h"
#include "digest.h"
#include "fixtures.h"
#include "subprocess.h"
#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;
using namespace std::string_literals;

// After the shared prologue and functions, every baker script takes the digests
// before its body runs, as the suite takes them; `sidecar` and `jsonl` let a body
// write either output its own way.
constexpr const char* PROLOGUE_TAIL = R"sh(P=$(digest client_portal.dat) C=$(digest client_cell_1.dat) L=$(digest client_local_English.dat)
GOOD='client_portal.dat\t%s\nclient_cell_1.dat\t%s\nclient_local_English.dat\t%s\nregion-did\t0x13000000\nbake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n'
sidecar() { printf "$@" > "$out/bake-source.sha256"; }
jsonl() { : > "$out/0xA9B4.scenery.jsonl"; }
)sh";

// A correct baker: refuses the modder id, else bakes.
constexpr const char* CORRECT = "correct\n";

// Hashes an image built in memory, not the file on disk, so an expected digest stays that of the
// unchanged archive even after a baker has appended to it. An empty list of records gives the
// digest of an archive with no records, as used for the local one.
std::string hex_of(const std::vector<ArchiveRecord>& records) {
  const std::vector<std::uint8_t> image = dat_image(records);
  // The bytes go in as a pointer and a length because an image may hold zero bytes, which would
  // end a plain C string early.
  return sha256_hex({reinterpret_cast<const char*>(image.data()), image.size()});
}

// Lets each test supply only the body of its baker: the constructor hands the base class the text
// that goes before it. The tail must come last, since it calls `digest` at once and its helpers
// write under `$out`. It also must run before the body, so that `$P`, `$C` and `$L` keep the
// digests of the archives as they were when the baker started.
class EndToEnd : public SuiteRun {
 protected:
  EndToEnd()
      : SuiteRun(std::string(testing_scripts::BAKER_PROLOGUE) +
                 std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS) + PROLOGUE_TAIL) {}
};

// The failure message the pretty report shows for `name`, with the workspace's
// path (unknown to the test) written as {W}.
std::string failure_message(const std::string& report, const std::string& name) {
  // The heading carries the whole case name, so the block of the other case is not taken by
  // mistake.
  const std::string head = "---- " + name + " stdout ----\n";
  const auto start = report.find(head);
  // No expected message equals this text, so the caller's comparison fails and shows what went
  // wrong, where `substr` with `npos` would go astray.
  if (start == std::string::npos) return "(no failure reported)";
  // Searched from the end, because a message can quote baker output that holds the same words. All
  // up to the final list of names is taken, so the result is one message only when `name` is the
  // last failure reported; with two failures it can run on into the next block.
  const auto end = report.rfind("\n\nfailures:\n");
  // With `start` 100, a heading of 30 characters and `end` 400, this takes 270 characters from
  // 130. If the final list is absent, the length is huge and `substr` stops at the end of the
  // report.
  std::string message = report.substr(start + head.size(), end - start - head.size());
  const std::string base = std::string(SCRATCH_VOLUME_PATH) + "/kestrel-scratch/ridgecast-test/run-";
  // The inner replacement puts a backslash before each character special to a regex, so `a.b` in
  // the volume's path becomes `a\.b` and matches only itself. The outer one then turns the base
  // followed by, say, `4711-2/out/x` into `{W}/out/x`. A workspace anywhere else keeps its real
  // path and so fails the comparison.
  return std::regex_replace(message, std::regex(std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "[0-9]+-[0-9]+"), "{W}");
}

// Fills the digest placeholders of an expected message. `{W}` is left alone: failure_message()
// writes it into the actual message, so both sides hold it when they are compared.
std::string expand(std::string text) {
  // The empty local archive after a baker appended "changed\n" to it.
  const std::vector<std::uint8_t> local = dat_image({});
  const std::string changed_local =
      sha256_hex(std::string(local.begin(), local.end()) + "changed\n");
  const std::string portal = hex_of({{REGION_ID, region_payload()}});
  std::string upper = portal;
  // `toupper` is defined only for values of unsigned char and EOF, hence the inner cast. Digits
  // stay as they are; only a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The closing brace is part of each token, so `{P}` does not match inside `{PU}`, nor `{L}`
  // inside `{L2}`, and the order of the entries does not matter.
  const std::pair<std::string, std::string> tokens[] = {
      {"{PU}", upper},
      {"{P}", portal},
      {"{C}", hex_of({{LANDBLOCK_ID, landblock_payload()}})},
      {"{L2}", changed_local},
      {"{L}", hex_of({})},
  };
  for (const auto& [token, value] : tokens) {
    // A token may occur more than once in a message, as `{P}` does when the sidecar is quoted in
    // full. Searching again from the start ends because a hex digest holds no brace and so cannot
    // bring a token back.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

struct BakerCase {
  // Only labels the row in a test failure; it is not passed to the suite.
  const char* name;
  const char* which;  // the case run, selected with --exact
  std::string body;   // the baker after the prologue
  // Otherwise the complete message, compared for equality after expand(), so a row must spell out
  // every line feed and any note that follows.
  std::string failure;  // empty: the case passes
};

// The rows also pin down which fault is reported when several are present: a silent kill is
// reported for the missing term, not the missing id, and a baker that writes nothing for the
// JSONL, not the sidecar. In the status texts 256 is exit code 1 shifted left by eight bits, while
// 9 is a bare signal number. Where a hex escape is followed by a letter such as `b`, the literal
// is split, or the letter would be read as part of the escape.
const BakerCase BAKER_CASES[] = {
    // Rejection.
    {"correct baker refuses", REJECTS, CORRECT, ""},
    {"success fails the case", REJECTS, "echo hello; echo warn >&2; exit 0",
     "expected non-zero exit; stdout=hello\n stderr=warn\n"},
    {"term in other capitals", REJECTS, "echo 'Modder-Allocated id 0x01FF0001' >&2; exit 3",
     "stderr missing `modder-allocated`; got: \nModder-Allocated id 0x01FF0001\n"},
    {"id in lower case", REJECTS, "echo 'modder-allocated id 0x01ff0001' >&2; exit 3",
     "stderr missing the offending id `0x01FF0001`; got: \nmodder-allocated id 0x01ff0001\n"},
    {"id without its leading zero", REJECTS, "echo 'modder-allocated id 0x1FF0001' >&2; exit 3",
     "stderr missing the offending id `0x01FF0001`; got: \nmodder-allocated id 0x1FF0001\n"},
    {"diagnostics on standard output only", REJECTS, "echo 'modder-allocated 0x01FF0001'; exit 3", ""},
    {"killed by a signal, silent", REJECTS, "kill -9 $$", "stderr missing `modder-allocated`; got: \n"},
    {"sidecar left behind", REJECTS,
     "echo 'modder-allocated 0x01FF0001' >&2; sidecar x; exit 3",
     "sidecar was emitted despite pre-flight rejection at {W}/out/bake-source.sha256"},
    {"sidecar as a directory", REJECTS,
     "echo 'modder-allocated 0x01FF0001' >&2; mkdir \"$out/bake-source.sha256\"; exit 3",
     "sidecar was emitted despite pre-flight rejection at {W}/out/bake-source.sha256"},
    {"dangling sidecar link is absence", REJECTS,
     "echo 'modder-allocated 0x01FF0001' >&2; ln -s \"$out/nowhere\" \"$out/bake-source.sha256\"; exit 3", ""},
    // Its existence is asked of stat, which never opens it: no wait for a writer.
    {"sidecar left as a FIFO", REJECTS,
     "echo 'modder-allocated 0x01FF0001' >&2; mkfifo \"$out/bake-source.sha256\"; exit 3",
     "sidecar was emitted despite pre-flight rejection at {W}/out/bake-source.sha256"},
    {"landblock output does not matter", REJECTS, "echo 'modder-allocated 0x01FF0001' >&2; jsonl; exit 3", ""},
    // Past the 1 MiB a stream keeps in memory: the term at the end of 3 MB of stdout,
    // the id at the end of 2 MB of stderr.
    {"term and id past the memory threshold", REJECTS,
     "head -c 2999990 /dev/zero | tr '\\0' x; echo modder-allocated;"
     " head -c 1999995 /dev/zero | tr '\\0' y >&2; echo 0x01FF0001 >&2; exit 3", ""},
    {"invalid UTF-8 shown replaced", REJECTS, "printf 'a\\xffb'; exit 0",
     "expected non-zero exit; stdout=a\xEF\xBF\xBD" "b stderr="},
    // Acceptance.
    {"correct baker bakes", ACCEPTS, CORRECT, ""},
    // The console's block says after the message how the raw status ended the baker.
    {"exit code 1", ACCEPTS, "echo out; echo err >&2; exit 1",
     "expected exit 0; status=ExitStatus(unix_wait_status(256)) stdout=out\n stderr=err\n"
     "\nnote: baker end: exit 1"},
    {"killed by SIGKILL", ACCEPTS, "kill -9 $$",
     "expected exit 0; status=ExitStatus(unix_wait_status(9)) stdout= stderr="
     "\nnote: baker end: killed by SIGKILL (signal 9)"},
    {"nothing written: JSONL reported first", ACCEPTS, "echo why >&2",
     "expected JSONL at {W}/out/0xA9B4.scenery.jsonl (stderr=why\n)"},
    {"JSONL as a directory", ACCEPTS, "mkdir \"$out/0xA9B4.scenery.jsonl\"; sidecar \"$GOOD\" $P $C $L", ""},
    {"dangling JSONL link", ACCEPTS,
     "ln -s \"$out/nowhere\" \"$out/0xA9B4.scenery.jsonl\"; sidecar \"$GOOD\" $P $C $L",
     "expected JSONL at {W}/out/0xA9B4.scenery.jsonl (stderr=)"},
    {"no sidecar", ACCEPTS, "jsonl", "expected sidecar at {W}/out/bake-source.sha256 (stderr=)"},
    {"sidecar not UTF-8", ACCEPTS, "jsonl; sidecar 'client_portal.dat\\t%s\\xff' $P",
     "read sidecar: read {W}/out/bake-source.sha256: stream did not contain valid UTF-8"},
    // Opening it to read would wait for a writer for ever.
    {"sidecar a FIFO", ACCEPTS, "jsonl; mkfifo \"$out/bake-source.sha256\"",
     "read sidecar: {W}/out/bake-source.sha256 is a FIFO, not a regular file"},
    // Reading through it would never end.
    {"sidecar a link to /dev/zero", ACCEPTS, "jsonl; ln -s /dev/zero \"$out/bake-source.sha256\"",
     "read sidecar: {W}/out/bake-source.sha256 is a symbolic link to /dev/zero, not a regular file: "
     "links the baker leaves are not followed"},
    // Even a good sidecar: what a link points to may be a secret that the message quotes.
    {"sidecar a link to a good one", ACCEPTS,
     "jsonl; printf \"$GOOD\" $P $C $L > \"$out/good\"; ln -s good \"$out/bake-source.sha256\"",
     "read sidecar: {W}/out/bake-source.sha256 is a symbolic link to good, not a regular file: "
     "links the baker leaves are not followed"},
    {"sidecar past its bound", ACCEPTS,
     "jsonl; head -c 4194305 /dev/zero > \"$out/bake-source.sha256\"",
     "read sidecar: {W}/out/bake-source.sha256 is larger than 4194304 bytes, the most that is read of it"},
    // Existence alone is asked of the landblock's output, and stat never blocks.
    {"JSONL a FIFO", ACCEPTS, "mkfifo \"$out/0xA9B4.scenery.jsonl\"; sidecar \"$GOOD\" $P $C $L", ""},
    {"upper-case digest", ACCEPTS, "jsonl; sidecar 'client_portal.dat\\t%s\\n' ${P^^}",
     "sidecar missing `client_portal.dat\t{P}`; full sidecar:\nclient_portal.dat\t{PU}\n"},
    {"spaces instead of a TAB", ACCEPTS, "jsonl; sidecar 'client_portal.dat  %s\\n' $P",
     "sidecar missing `client_portal.dat\t{P}`; full sidecar:\nclient_portal.dat  {P}\n"},
    {"lines are searched before the fixed texts", ACCEPTS,
     "jsonl; sidecar 'client_portal.dat\\t%s\\nbake-mode\\tzel-compat\\n' $P",
     "sidecar missing `client_cell_1.dat\t{C}`; full sidecar:\nclient_portal.dat\t{P}\nbake-mode\tzel-compat\n"},
    {"the empty local archive is listed", ACCEPTS,
     "jsonl; sidecar 'client_portal.dat\\t%s\\nclient_cell_1.dat\\t%s\\n' $P $C",
     "sidecar missing `client_local_English.dat\t{L}`; full sidecar:\nclient_portal.dat\t{P}\nclient_cell_1.dat\t{C}\n"},
    {"no region id", ACCEPTS,
     "jsonl; sidecar '%s\\n' \"$(printf \"$GOOD\" $P $C $L | grep -v region-did)\"",
     "assertion failed: sidecar.contains(\"region-did\\t0x13000000\")"},
    {"no bake mode", ACCEPTS,
     "jsonl; sidecar '%s\\n' \"$(printf \"$GOOD\" $P $C $L | grep -v bake-mode)\"",
     "assertion failed: sidecar.contains(\"bake-mode\\tzel-compat\")"},
    // The fixed texts are searched in their order: region id first.
    {"both region id and bake mode missing", ACCEPTS,
     "jsonl; sidecar '%s\\n' \"$(printf \"$GOOD\" $P $C $L | grep -v -e region-did -e bake-mode)\"",
     "assertion failed: sidecar.contains(\"region-did\\t0x13000000\")"},
    {"wrong region id", ACCEPTS, "jsonl; sidecar \"${GOOD/0x13000000/0x13000001}\" $P $C $L",
     "assertion failed: sidecar.contains(\"region-did\\t0x13000000\")"},
    {"wrong bake mode", ACCEPTS, "jsonl; sidecar \"${GOOD/zel-compat/strict}\" $P $C $L",
     "assertion failed: sidecar.contains(\"bake-mode\\tzel-compat\")"},
    {"no producer", ACCEPTS,
     "jsonl; sidecar '%s\\n' \"$(printf \"$GOOD\" $P $C $L | grep -v producer)\"",
     "assertion failed: sidecar.contains(\"ridgecast-cli/0.1.0\")"},
    {"any order, extra lines and CRLF", ACCEPTS,
     "jsonl; sidecar '%s\\r\\n' note \"$(printf \"$GOOD\" $P $C $L | tac | sed 's/$/\\r/')\"", ""},
    {"digests are of the archives as written", ACCEPTS,
     "echo changed >> \"$dat/client_local_English.dat\"; jsonl; sidecar \"$GOOD\" $P $C $L", ""},
    {"digest of an archive the baker changed", ACCEPTS,
     "echo changed >> \"$dat/client_local_English.dat\"; jsonl; sidecar \"$GOOD\" $P $C $(digest client_local_English.dat)",
     "sidecar missing `client_local_English.dat\t{L}`; full sidecar:\nclient_portal.dat\t{P}\n"
     "client_cell_1.dat\t{C}\nclient_local_English.dat\t{L2}\nregion-did\t0x13000000\n"
     "bake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n"},
};

// Runs the suite once for each row. The checks are EXPECT, so a failing row does not hide the rows
// after it, and the trace says which row it was.
TEST_F(EndToEnd, EachBakerGetsItsVerdict) {
  for (const BakerCase& c : BAKER_CASES) {
    SCOPED_TRACE(c.name);
    // Selecting a single case leaves at most one failure block in the report, which
    // failure_message() needs to return that message alone.
    const Outcome run = suite(c.body, {"--exact", c.which});
    if (c.failure.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      // Exit status 0 alone would not show that the chosen case was the one that ran.
      EXPECT_NE(run.out.find(std::string("test ") + c.which + " ... ok\n"), std::string::npos) << run.out;
    } else {
      // `status` is a raw wait status, with the exit code in its second byte: 101 * 256 is exit
      // code 101, and a death by signal cannot equal it.
      EXPECT_EQ(run.status, 101 * 256) << run.out << run.err;
      EXPECT_EQ(failure_message(run.out, c.which), expand(c.failure));
    }
  }
}

// With no arguments both cases run against one script, which has to tell them apart and refuse one
// while baking the other.
TEST_F(EndToEnd, BothCasesPassAgainstACorrectBaker) {
  const Outcome run = suite(CORRECT, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nrunning 2 tests\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("test ") + ACCEPTS + " ... ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("test ") + REJECTS + " ... ok\n"), std::string::npos) << run.out;
  // Matched up to the last semicolon, so whatever follows the counts on that line is free to vary.
  EXPECT_NE(run.out.find("test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(EndToEnd, OneFailingCaseDoesNotStopTheOther) {
  // Bakes everything, refuses nothing.
  const Outcome run = suite("jsonl; sidecar \"$GOOD\" $P $C $L", {});
  // One failure decides the exit status of the whole run, though the acceptance case passed.
  EXPECT_EQ(run.status, 101 * 256) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("test ") + ACCEPTS + " ... ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("test ") + REJECTS + " ... FAILED\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out;"),
            std::string::npos)
      << run.out;
}

TEST_F(EndToEnd, ListingNamesBothCasesInOrder) {
  const Outcome run = suite(CORRECT, {"--list"});
  EXPECT_EQ(run.status, 0);
  // The whole output is compared, so a banner, an extra case or a changed order fails here.
  EXPECT_EQ(run.out, std::string(ACCEPTS) + ": test\n" + REJECTS + ": test\n\n2 tests, 0 benchmarks\n");
}

TEST_F(EndToEnd, SelectingOneCaseRunsItAlone) {
  // This baker refuses everything: it fails the acceptance case, passes the other.
  const std::string refuses = "echo 'modder-allocated 0x01FF0001' >&2; exit 3";
  // Shows that this baker does fail a full run; without that, the success below would not prove
  // that the selection left the acceptance case out.
  EXPECT_EQ(suite(refuses, {}).status, 101 * 256);
  const Outcome alone = suite(refuses, {"--exact", REJECTS});
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_NE(alone.out.find("\nrunning 1 test\n"), std::string::npos) << alone.out;
  // The unselected case is counted as filtered out, not as ignored.
  EXPECT_NE(alone.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out;"), std::string::npos)
      << alone.out;
}

// A command line the suite rejects, and one that selects no case: a run that would
// judge nothing is no pass (a mistyped filter must not turn the gate green). Neither
// runs anything nor touches a report; listing such a selection lists nothing.
TEST_F(EndToEnd, ARejectedCommandLineOrASelectionOfNothingExits101) {
  // Only the second row names this path, and nothing creates it beforehand, so finding it
  // afterwards would mean that the suite had written a report.
  const fs::path junit = dir / "z.xml";
  const std::string cases = "the cases are:\n    "s + ACCEPTS + "\n    " + REJECTS + "\n";
  const struct {
    std::vector<std::string> args;
    std::string err;  // its start
  } rows[] = {
      {{"--bogus"}, "error: Unrecognized option: 'bogus'\n"},
      {{"--exact", "nosuch", "--junit", junit.native()},
       "error: no case selected by: the filter 'nosuch' (whole names, --exact)\n" + cases},
      {{"ridgecast", "--skip", "preflight"},
       "error: no case selected by: the filter 'ridgecast' (parts of names); --skip 'preflight'\n" +
           cases},
      {{"--ignored"}, "error: no case selected by: --ignored (only ignored cases)\n" + cases},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    const Outcome run = suite(CORRECT, row.args);
    EXPECT_EQ(run.status, 101 * 256);
    // `rfind` from position 0 can match only at the very start, so this is a prefix test: the
    // usage error may go on after its first line.
    EXPECT_EQ(run.err.rfind(row.err, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(junit));
  }
  // The same filter that is an error for a run is a valid question for a listing, so the exit
  // status is 0 here and the counts are zero.
  const Outcome listed = suite(CORRECT, {"--list", "--exact", "nosuch"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "0 tests, 0 benchmarks\n");
}

TEST_F(EndToEnd, MissingBakerFailsBothCasesWithSpawnError) {
  const fs::path junit = dir / "junit.xml";
  // The third argument picks another suite executable, whose compiled-in baker path does not
  // exist. The spawn fails before any script could run, so the body given here has no effect.
  const Outcome run = suite(CORRECT, {"--junit", junit.native()}, MISSING_BAKER_SUITE_PATH);
  EXPECT_EQ(run.status, 101 * 256);
  const std::string expected = std::string("spawn ridgecast: execve ") + MISSING_BAKER_PATH +
                               ": No such file or directory (os error 2, ENOENT)";
  // Both cases fail, so the text returned for this one can run on into the other's block; only its
  // beginning is compared. The other case is then looked up by its heading and message together.
  EXPECT_EQ(failure_message(run.out, ACCEPTS).substr(0, expected.size()), expected) << run.out;
  EXPECT_NE(run.out.find("---- " + std::string(REJECTS) + " stdout ----\n" + expected), std::string::npos)
      << run.out;
  // Nothing judged the baker: errors, not failures.
  const std::string document = read_text(junit);
  EXPECT_NE(document.find("tests=\"2\" failures=\"0\" errors=\"2\""), std::string::npos) << document;
  // The attribute's closing quote is left out, so the message may continue after the expected
  // text.
  EXPECT_NE(document.find("<error type=\"not_judged\" message=\"" + expected), std::string::npos)
      << document;
}

// With descriptor 0 closed, the next file or pipe the suite opens can be given number 0, the place
// of standard input. Starting and capturing the bakers has to work all the same.
TEST_F(EndToEnd, RunsWithStandardInputClosed) {
  // The shell closes its own standard input and then execs, so the suite inherits the gap. The
  // first argument after the command text becomes `$0`, the baker script, and the second `$1`, the
  // suite; passed this way, their paths need no quoting inside the command. `env` sets the
  // variable through which the dispatching baker finds its script.
  const CapturedRun run = run_captured(
      "/bin/sh",
      {"-c", "exec <&- && exec /usr/bin/env RIDGECAST_TEST_BAKER=\"$0\" \"$1\"",
       baker(CORRECT), SUITE_PATH},
      "run suite");
  EXPECT_EQ(run.status, 0) << run.stdout_bytes << run.stderr_bytes;
}

}  // namespace
}  // namespace preflight
