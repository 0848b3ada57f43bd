// A red run explains itself: the suite copy under test keeps the evidence of its
// cases (--artifacts), reports what each baker used, and appends a Markdown summary
// (--summary), against bakers each test writes as a script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"
#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;

// Fails the acceptance case: odd bytes on both streams and in out/, a link among them.
constexpr const char* FAILS_WITH_OUTPUTS = R"sh(
printf 'jsonl\0\377\n' > "$out/0xA9B4.scenery.jsonl"
ln -s ../dat_dir/client_portal.dat "$out/portal-link"
mkdir "$out/sub" && printf deep > "$out/sub/file"
printf 'to stdout\0\n'; printf 'to stderr \377\n' >&2
exit 1
)sh";

constexpr const char* REFUSES = "echo 'modder-allocated 0x01FF0001' >&2; exit 3";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The failures section of a pretty report, without the closing line and its time.
std::string failures(const std::string& report) {
  const auto start = report.find("failures:");
  return report.substr(start, report.find("\ntest result:") - start);
}

class Evidence : public SuiteRun {
 protected:
  Evidence() : SuiteRun() {}

  // Runs a Python check on the files given; its failures come back as the text.
  static std::string python(const std::string& program, const std::vector<std::string>& files) {
    std::vector<std::string> args{"-c", program};
    args.insert(args.end(), files.begin(), files.end());
    const CapturedRun run = run_captured("/usr/bin/python3", args, "python3");
    return run.status == 0 ? "" : run.stdout_bytes + run.stderr_bytes;
  }
};

// Every entry below `dir` with what it holds: a file's bytes, "(dir)", or "(other)".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto status = fs::symlink_status(entry.path());
    entries[fs::relative(entry.path(), dir).native()] =
        fs::is_directory(status) ? "(dir)" : fs::is_regular_file(status) ? read_text(entry.path()) : "(other)";
  }
  return entries;
}

TEST_F(Evidence, AFailingCaseIsKeptByteForByteAndItsCommandRunsItAgain) {
  const fs::path kept_root = dir / "evidence";
  const fs::path junit = dir / "junit.xml";
  // Run from `dir` (a second env sets the working directory), DIR given relative to it.
  const Outcome run = suite(FAILS_WITH_OUTPUTS,
                            {"--chdir=" + dir.native(), SUITE_PATH, "--exact", ACCEPTS,
                             "--artifacts", "evidence", "--junit", junit.native()},
                            "/usr/bin/env");
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  const fs::path kept = kept_root / ACCEPTS;
  // The console says where, as the case's verdict is given.
  EXPECT_TRUE(contains(run.out, "\nnote: "s + ACCEPTS + ": evidence kept in " + kept.native() + "\n\nfailures:")) << run.out;
  EXPECT_EQ(read_text(kept / "out" / "0xA9B4.scenery.jsonl"), "jsonl\0\377\n"s);
  // The link is recorded in result.json, never kept.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept / "out" / "portal-link")));
  EXPECT_EQ(read_text(kept / "out" / "sub" / "file"), "deep");
  EXPECT_EQ(read_text(kept / "stdout"), "to stdout\0\n"s);
  EXPECT_EQ(read_text(kept / "stderr"), "to stderr \377\n");
  for (const char* archive : {"client_portal.dat", "client_cell_1.dat", "client_local_English.dat"}) {
    EXPECT_TRUE(fs::is_regular_file(kept / "dat_dir" / archive)) << archive;
  }

  // `command` runs the same baker run again, in place and from a copy moved elsewhere
  // (as a downloaded artifact is), each time in a fresh directory it names, and never
  // changes the folder it is in.
  const std::string command = read_text(kept / "command");
  EXPECT_TRUE(contains(command, "\n# The baker may have changed dat_dir")) << command;
  const fs::path moved = dir / "downloaded" / "the case";
  fs::create_directories(moved.parent_path());
  fs::copy(kept, moved, fs::copy_options::recursive);
  for (const fs::path& folder : {kept, moved}) {
    SCOPED_TRACE(folder.native());
    const auto before = snapshot(folder);
    const CapturedRun again = run_captured(
        "/usr/bin/env",
        {"RIDGECAST_TEST_BAKER=" + dir.native() + "/baker-0", "TMPDIR=" + dir.native(), "/bin/sh",
         (folder / "command").native()},
        "rerun");
    EXPECT_EQ(again.status, 256);
    EXPECT_EQ(again.stdout_bytes, read_text(kept / "stdout"));
    const std::string said = "command: running in " + dir.native() + "/ridgecast-rerun.";
    ASSERT_EQ(again.stderr_bytes.rfind(said, 0), 0u) << again.stderr_bytes;
    const auto line_end = again.stderr_bytes.find('\n');
    // The baker's own words, then how it ended in the reports' words.
    EXPECT_EQ(again.stderr_bytes.substr(line_end + 1),
              read_text(kept / "stderr") + "command: the baker ended: exit 1\n");
    const fs::path work = again.stderr_bytes.substr(std::string("command: running in ").size(),
                                                    line_end - std::string("command: running in ").size());
    EXPECT_EQ(read_text(work / "out" / "0xA9B4.scenery.jsonl"), "jsonl\0\377\n"s);
    EXPECT_EQ(snapshot(folder), before);
    fs::remove_all(work);
  }

  // result.json and the JUnit report, as their parsers read them.
  EXPECT_EQ(python(R"py(
import json, os, re, sys
import xml.etree.ElementTree as ET
result = json.load(open(sys.argv[1]))
kept = os.path.dirname(sys.argv[1])
assert result["name"].startswith("ridgecast_preflight_accepts"), result
assert result["verdict"] == "failed" and result["reason"] is None and result["judged"], result
assert result["message"].startswith("expected exit 0; status=ExitStatus(unix_wait_status(256))"), result
assert result["wait_status"] == 256 and result["baker_end"] == "exit 1", result
assert result["baker_path"] in open(os.path.join(kept, "command")).read(), result
assert os.path.isabs(result["baker_path"]) and result["notices"] == [], result
stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
assert stamp.fullmatch(result["run_started_at"]), result
assert stamp.fullmatch(result["started_at"]) and result["started_at"] >= result["run_started_at"], result
assert result["time"] > 0, result
assert result["baker"]["stdout_bytes"] == 11 and result["baker"]["stderr_bytes"] == 12, result
# In name order, as the tree is walked: not in whatever order the directory gives.
assert [f["path"] for f in result["files"] if not f["link"]] == [
    "command", "dat_dir/client_cell_1.dat", "dat_dir/client_local_English.dat",
    "dat_dir/client_portal.dat", "out/0xA9B4.scenery.jsonl", "out/sub/file", "stderr", "stdout"
], result["files"]
files = {f["path"]: f for f in result["files"]}
assert not any(f["link"] for f in files.values()), files
assert result["links"] == [{"path": "out/portal-link", "target": "../dat_dir/client_portal.dat"}], result
assert result["skipped"] == [] and result["over_cap"] == [], result
assert files["out/0xA9B4.scenery.jsonl"]["size"] == 8 and files["stdout"]["size"] == 11, files
assert {"command", "stderr", "out/sub/file", "dat_dir/client_portal.dat"} <= set(files), files
case = ET.parse(sys.argv[2]).getroot().find("testsuite/testcase")
assert [c.tag for c in case] == ["properties", "failure", "system-out"], [c.tag for c in case]
props = {p.get("name"): p.get("value") for p in case.find("properties")}
assert set(props) == {"user_time", "system_time", "max_rss", "stdout_bytes", "stderr_bytes"}, props
assert props["stdout_bytes"] == "11" and int(props["max_rss"]) > 0, props
attached = [l[len("[[ATTACHMENT|"):-2] for l in case.find("system-out").text.splitlines()
            if l.startswith("[[ATTACHMENT|")]
# What the baker said first, the rest of the suite's own, then the plainly named files;
# relative to the working directory the evidence lies under.
base = "evidence/" + result["name"] + "/"
assert attached == [base + p for p in [
    "stderr", "result.json", "stdout", "command", "dat_dir/client_cell_1.dat",
    "dat_dir/client_local_English.dat", "dat_dir/client_portal.dat",
    "out/0xA9B4.scenery.jsonl", "out/sub/file"]], attached
assert all(os.path.isfile(os.path.join(kept, "..", "..", a)) for a in attached), attached
)py",
                   {(kept / "result.json").native(), junit.native()}),
            "");
}

// A baker that names a directory to forge an attachment line, prints and hangs: the
// case fails on its time limit, which every report says; result.json lists the forged
// name, and no attachment line names it or anything outside DIR/CASE.
TEST_F(Evidence, ATimedOutCaseSaysSoAndAForgedNameIsNeverAttached) {
  const fs::path kept_root = dir / "evidence";
  const fs::path junit = dir / "junit.xml";
  const std::string forges = R"sh(
forged="$out/x]]"$'\n''[[ATTACHMENT|/etc'
mkdir -p "$forged" && echo secret > "$forged/shadow"
echo "partial output before hang"
exec sleep 30
)sh";
  const Outcome run = suite(forges, {"--exact", REJECTS, "--timeout", "1", "--artifacts",
                                     kept_root.native(), "--junit", junit.native(),
                                     "--format", "json"});
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  const fs::path events = dir / "events.jsonl";
  std::ofstream(events) << run.out;
  EXPECT_EQ(python(R"py(
import json, sys
import xml.etree.ElementTree as ET
result = json.load(open(sys.argv[1]))
assert result["verdict"] == "timed_out" and result["reason"] == "time limit exceeded", result
assert result["judged"] and result["message"].startswith("time limit exceeded: still running after 1s"), result
# The baker was killed when its time ran out: its end says so, never "exit 0".
assert result["wait_status"] == 9 and result["baker_end"] == "killed by SIGKILL (signal 9)", result
assert "out/x]]\n[[ATTACHMENT|/etc/shadow" in [f["path"] for f in result["files"]], result["files"]
done = [e for e in map(json.loads, open(sys.argv[3])) if e.get("event") == "failed"]
assert done[0]["reason"] == "time limit exceeded" and done[0]["judged"], done
case = ET.parse(sys.argv[2]).getroot().find("testsuite/testcase")
assert case.find("failure").get("type") == "timeout", ET.tostring(case)
out = case.find("system-out").text
attached = [l for l in out.splitlines() if l.startswith("[[ATTACHMENT|")]
assert "/etc" not in out and attached, out
# result.json explains a time limit best: it comes first.
assert attached[0] == "[[ATTACHMENT|" + sys.argv[1] + "]]", attached
)py",
                   {(kept_root / REJECTS / "result.json").native(), junit.native(),
                    events.native()}),
            "");
}

// What a hostile baker leaves in out/ never reaches an upload: the CI recipe's
// uploader, stood in for by zip -r and Python's archiver, gets only the kept files,
// at once; 2 GiB of hole, which they would read as zeros, is over the default cap.
TEST_F(Evidence, WhatABakerLeavesIsSafeToUpload) {
  const std::string hostile = R"sh(
mkfifo "$out/fifo"
ln -s /etc "$out/etc-link"; ln -s /proc/self/environ "$out/environ-link"
printf closed > "$out/closed"; chmod 000 "$out/closed"
mkdir "$out/locked"; printf inner > "$out/locked/inner"; chmod 000 "$out/locked"
truncate -s 2G "$out/sparse"
chmod 555 "$out"
exit 1
)sh";
  const fs::path kept_root = dir / "evidence";
  const Outcome run = suite(hostile, {"--exact", ACCEPTS, "--artifacts", kept_root.native()});
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  // One line says what was not kept, and where the list is.
  EXPECT_TRUE(contains(run.out, "note: "s + ACCEPTS + ": not kept: 2 links, 1 special file or "
                                "mount, 1 file over the size cap; each is listed in " +
                                (kept_root / ACCEPTS / "result.json").native() + "\n"))
      << run.out;
  const CapturedRun zip = run_captured(
      "/bin/sh", {"-c", "cd \"$1\" && timeout 20 zip -qr evidence.zip evidence", "sh", dir.native()},
      "zip");
  EXPECT_EQ(zip.status, 0) << zip.stdout_bytes << zip.stderr_bytes;
  EXPECT_EQ(python(R"py(
import json, os, shutil, sys, zipfile
names = sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))
case = "evidence/" + sys.argv[3] + "/"
expected = sorted(case + p for p in ["command", "stdout", "stderr", "result.json", "out/closed",
    "out/locked/inner", "dat_dir/client_portal.dat", "dat_dir/client_cell_1.dat",
    "dat_dir/client_local_English.dat"])
assert names == expected, names
archive = shutil.make_archive(sys.argv[2] + "/py", "zip", sys.argv[2] + "/evidence")
assert sorted(n for n in zipfile.ZipFile(archive).namelist() if not n.endswith("/")) == \
    sorted(n[len("evidence/"):] for n in expected)
result = json.load(open(sys.argv[2] + "/" + case + "result.json"))
assert result["skipped"] == ["out/fifo"], result
assert result["over_cap"] == [{"path": "out/sparse", "size": 2 << 30, "link": False, "mode": "0644"}], result
# The mode the baker left beside the mode kept: a closed file is kept readable.
files = {f["path"]: f for f in result["files"]}
assert (files["out/closed"]["mode"], files["out/closed"]["kept_mode"]) == ("0000", "0644"), files
assert (files["command"]["mode"], files["command"]["kept_mode"]) == (None, "0755"), files
assert result["links"] == [{"path": "out/environ-link", "target": "/proc/self/environ"},
                           {"path": "out/etc-link", "target": "/etc"}], result
)py",
                   {(dir / "evidence.zip").native(), dir.native(), ACCEPTS}),
            "");
}

TEST_F(Evidence, APassingCaseIsKeptOnlyWhenAlwaysIsAsked) {
  const fs::path kept_root = dir / "evidence";
  const std::string passes = std::string(REFUSES);
  Outcome run = suite(passes, {"--exact", REJECTS, "--artifacts", kept_root.native()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(kept_root / REJECTS));
  run = suite(passes, {"--exact", REJECTS, "--artifacts", kept_root.native(), "--artifacts-on",
                       "always"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(read_text(kept_root / REJECTS / "result.json"), "\"verdict\": \"ok\""));
  EXPECT_EQ(read_text(kept_root / REJECTS / "stderr"), "modder-allocated 0x01FF0001\n");
  // The same DIR again: this run's evidence replaces the earlier run's, and says so.
  run = suite("echo second run >&2; " + passes, {"--exact", REJECTS, "--artifacts",
                                                  kept_root.native(), "--artifacts-on", "always"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "note: "s + REJECTS + ": evidence of an earlier run replaced: " +
                                    (kept_root / REJECTS).native() + "\n"))
      << run.out;
  EXPECT_EQ(read_text(kept_root / REJECTS / "stderr"), "second run\nmodder-allocated 0x01FF0001\n");
  EXPECT_EQ(names_in(kept_root), std::set<std::string>{REJECTS});
}

// A keep that cannot be made is a notice: the verdict and its message are those of a
// run without --artifacts, and nothing the keep did not make is touched.
TEST_F(Evidence, AKeepThatFailsChangesNothingButANotice) {
  const std::string fails = "echo hello; exit 0";
  const Outcome plain = suite(fails, {"--exact", REJECTS});
  ASSERT_EQ(plain.status, 101 * 256);

  const fs::path in_the_way = dir / "evidence";
  fs::create_directories(in_the_way / REJECTS);
  std::ofstream(in_the_way / REJECTS / "earlier") << "an earlier run";
  const Outcome blocked = suite(fails, {"--exact", REJECTS, "--artifacts", in_the_way.native()});
  EXPECT_EQ(blocked.status, plain.status);
  EXPECT_EQ(failures(blocked.out), failures(plain.out));
  EXPECT_TRUE(contains(blocked.out, "evidence not kept: keep evidence: " +
                                        (in_the_way / REJECTS).native() + " is in the way"))
      << blocked.out;
  EXPECT_EQ(read_text(in_the_way / REJECTS / "earlier"), "an earlier run");
  EXPECT_EQ(std::distance(fs::directory_iterator(in_the_way / REJECTS), {}), 1);

  Tmpfs small(dir / "small", "size=64k");
  if (!small.mounted) GTEST_SKIP() << "mount -t tmpfs refused: the full file system is untested";
  const Outcome full = suite("head -c 300000 /dev/zero > \"$out/big\"; echo hello; exit 0",
                             {"--exact", REJECTS, "--artifacts", small.at.native()});
  EXPECT_EQ(full.status, plain.status);
  EXPECT_EQ(failures(full.out), failures(plain.out));
  // What the baker printed is kept; the notice says what is not.
  EXPECT_TRUE(contains(full.out, "note: "s + REJECTS + ": evidence kept without out: keep evidence: write " +
                                     (small.at / REJECTS / "out" / "big").native() +
                                     ": No space left on device"))
      << full.out;
  EXPECT_EQ(names_in(small.at / REJECTS),
            (std::set<std::string>{"command", "dat_dir", "result.json", "stderr", "stdout"}));
  EXPECT_EQ(read_text(small.at / REJECTS / "stdout"), "hello\n");
}

// The kernel's figures follow what the baker did, its waited-for children included:
// the suite reports what the baker measured itself (bash's `times` of itself and its
// children once they are done, and Python's own peak), whatever the machine's load.
TEST_F(Evidence, ResourceFiguresFollowTheBaker) {
  const std::string measured_times = (dir / "times").native();
  const std::string measured_peak = (dir / "peak").native();
  // Python writes its own peak (KiB) as it ends; the shell then writes what it and its
  // children used so far, and does next to nothing after.
  const std::string measure = "import resource\nopen(\"" + measured_peak +
                              "\", \"w\").write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))'\n"
                              "times > '" + measured_times + "'\n";
  const std::string burns =
      "python3 -c 'import time\ne = time.process_time() + 0.3\nwhile time.process_time() < e: pass\n" + measure;
  const std::string holds = "python3 -c 'b = b\"x\" * (200 << 20)\n" + measure;
  struct Row {
    const char* name;
    std::string body;
    bool cpu;
    bool memory;
  };
  const Row rows[] = {{"burns CPU", burns, true, false}, {"holds 200 MiB", holds, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome run = suite(row.body + REFUSES, {"--exact", REJECTS, "--format", "json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const fs::path events = dir / "events.jsonl";
    std::ofstream(events) << run.out;
    EXPECT_EQ(python(R"py(
import json, re, sys
done = [e for e in map(json.loads, open(sys.argv[1])) if e.get("event") == "ok"]
use = done[0]["baker"]
# The shell's own user and system time, then its children's, to the millisecond.
times = [int(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([\d.]+)s", open(sys.argv[4]).read())]
assert len(times) == 4, times
cpu, peak = use["user_time"] + use["system_time"], int(open(sys.argv[5]).read()) * 1024
# What the shell did after its `times` (an echo and its exit), and the rounding of four
# figures to the millisecond: nothing else lies between the two.
assert sum(times) - 0.004 <= cpu <= sum(times) + 0.02, (use, times)
assert peak <= use["max_rss"] <= peak + (1 << 20), (use, peak)
# The figure a row is about is the large one.
if sys.argv[2] == "1":
    assert sum(times) >= 0.3, times
if sys.argv[3] == "1":
    assert peak >= 200 << 20, peak
assert use["stderr_bytes"] == 28 and use["stdout_bytes"] == 0, use
)py",
                     {events.native(), row.cpu ? "1" : "0", row.memory ? "1" : "0", measured_times,
                      measured_peak}),
              "");
  }
}

TEST_F(Evidence, TheSummaryIsAppendedAndKeepsTheBakersBytesInTheirBlock) {
  const fs::path summary = dir / "summary.md";
  std::ofstream(summary) << "# An earlier step\n";
  const fs::path kept_root = dir / "evidence";
  // Backtick runs and HTML on stderr: they are in the failure message.
  const std::string breaks_out = "printf '`````\\n</details>\\n<script>x</script>\\n' >&2; exit 0";
  Outcome run = suite(breaks_out, {"--exact", REJECTS, "--summary", summary.native(),
                                   "--artifacts", kept_root.native()});
  EXPECT_EQ(run.status, 101 * 256);
  run = suite(REFUSES, {"--exact", REJECTS, "--summary", summary.native()});
  EXPECT_EQ(run.status, 0);
  const std::string text = read_text(summary);
  const std::string fence = "``````";
  // The heading names the suite as it was started, its punctuation escaped.
  std::string heading = "## ";
  const std::string program = fs::path(SUITE_PATH).filename().native();
  for (const char c : program) {
    if (c == '_' || c == '-' || c == '.') heading += '\\';
    heading += c;
  }
  EXPECT_EQ(text.rfind("# An earlier step\n\n" + heading + ": FAILED\n", 0), 0u) << text;
  EXPECT_TRUE(contains(text,
                       "<details><summary>"s + REJECTS + "</summary>\n\n" + fence +
                           "\nexpected non-zero exit; stdout= stderr=`````\n</details>\n"
                           "<script>x</script>\n" + fence + "\n\nEvidence kept in `" +
                           (kept_root / REJECTS).native() + "`\n\n</details>\n"))
      << text;
  EXPECT_TRUE(contains(text, "</details>\n\n\n" + heading + ": ok\n")) << text;

  // A summary that cannot be opened fails the run at once, before any case (one whose
  // directory is missing has it made).
  run = suite(REFUSES, {"--summary", (summary / "s.md").native()});
  EXPECT_EQ(run.status, 101 * 256);
  EXPECT_EQ(run.err, "error: summary report: open " + (summary / "s.md").native() +
                         ": Not a directory (os error 20, ENOTDIR)\n");
  EXPECT_EQ(run.out, "");
}

// Every report names the baker the run judged, by the digest of its file, and where
// the workspaces went: a gate built for one baker cannot pass another unseen.
TEST_F(Evidence, EveryReportNamesTheBakerItJudged) {
  const fs::path junit = dir / "junit.xml";
  const fs::path summary = dir / "summary.md";
  const Outcome run = suite(REFUSES, {"--exact", REJECTS, "--junit", junit.native(), "--summary",
                                      summary.native()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Outcome json = suite(REFUSES, {"--exact", REJECTS, "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const fs::path console = dir / "console.txt";
  const fs::path events = dir / "events.jsonl";
  std::ofstream(console) << run.out;
  std::ofstream(events) << json.out;
  EXPECT_EQ(python(R"py(
import hashlib, json, os, sys
import xml.etree.ElementTree as ET
console, events, junit, summary, volume, program = sys.argv[1:7]
start = json.loads(open(events).readline())
assert start["type"] == "suite" and start["event"] == "started" and start["test_count"] == 1, start
baker = start["baker_path"]
digest = hashlib.sha256(open(baker, "rb").read()).hexdigest()
assert start["baker_sha256"] == digest and start["baker_size"] == os.path.getsize(baker), start
assert start["baker_standin"] is False and start["baker_error"] is None, start
workspaces = volume + "/kestrel-scratch/ridgecast-test"
assert start["workspaces"] == workspaces and start["workspaces_fallback"] is None, start
version = start["version"]
assert version.count(".") == 2, start
line = f"{program} {version} judges the baker {baker} (sha256 {digest}, {os.path.getsize(baker)} bytes); workspaces in {workspaces}\n\nrunning 1 test\n"
assert open(console).read().startswith(line), open(console).read()[:400]
props = {p.get("name"): p.get("value") for p in ET.parse(junit).getroot().find("testsuite/properties")}
assert props == {"version": version, "baker_path": baker, "baker_standin": "false",
                 "baker_sha256": digest, "baker_size": str(os.path.getsize(baker)),
                 "workspaces": workspaces, "checks": ""}, props
text = open(summary).read()
assert f"- baker: `{baker}`, sha256 `{digest}`, {os.path.getsize(baker)} bytes\n" in text, text
assert f"- workspaces: `{workspaces}`\n" in text, text
)py",
                   {console.native(), events.native(), junit.native(), summary.native(),
                    SCRATCH_VOLUME_PATH, fs::path(SUITE_PATH).filename().native()}),
            "");
  EXPECT_EQ(suite(REFUSES, {"--version"}).out,
            fs::path(SUITE_PATH).filename().native() + " " + PROJECT_VERSION + "\n");
}

// Where a message quotes the baker's raw status, the console, the summary's reason and
// JUnit's headline say how it ended in words, and so does the kept command when it
// runs the baker again; a refusal that passes though its baker crashed says so.
TEST_F(Evidence, TheBakersEndInWordsWherePeopleLook) {
  const fs::path kept_root = dir / "evidence";
  const fs::path junit = dir / "junit.xml";
  const fs::path summary = dir / "summary.md";
  // No core file: the words are the same on every machine.
  const std::string crashes = "ulimit -c 0; echo about to crash; kill -SEGV $$";
  const Outcome run = suite(crashes, {"--exact", ACCEPTS, "--artifacts", kept_root.native(),
                                      "--junit", junit.native(), "--summary", summary.native()});
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  const std::string message =
      "expected exit 0; status=ExitStatus(unix_wait_status(11)) stdout=about to crash\n stderr=";
  EXPECT_TRUE(contains(run.out, "---- "s + ACCEPTS + " stdout ----\n" + message +
                                    "\nnote: baker end: killed by SIGSEGV (signal 11)\n\n"))
      << run.out;
  EXPECT_TRUE(contains(read_text(junit), "<failure type=\"assertion\" message=\"[baker: killed by "
                                         "SIGSEGV (signal 11)] expected exit 0; "
                                         "status=ExitStatus(unix_wait_status(11)) stdout=about to "
                                         "crash\">" + message + "</failure>"))
      << read_text(junit);
  EXPECT_TRUE(contains(read_text(summary), " | FAILED | \\[baker\\: killed by SIGSEGV \\(signal "
                                           "11\\)\\] expected exit 0\\; "))
      << read_text(summary);
  const CapturedRun again = run_captured(
      "/usr/bin/env",
      {"RIDGECAST_TEST_BAKER=" + dir.native() + "/baker-0", "TMPDIR=" + dir.native(), "/bin/sh",
       (kept_root / ACCEPTS / "command").native()},
      "rerun");
  EXPECT_EQ(again.status, 139 << 8);
  EXPECT_TRUE(again.stderr_bytes.ends_with(
      "\ncommand: the baker ended: killed by SIGSEGV (signal 11), or exit 139\n"))
      << again.stderr_bytes;

  // A refusal followed by an abort passes, and every place a green run is read says so.
  const fs::path green = dir / "green.md";
  const Outcome refused = suite("ulimit -c 0; echo 'modder-allocated 0x01FF0001' >&2; kill -ABRT $$",
                                {"--exact", REJECTS, "--summary", green.native(), "--ci", "github"});
  EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
  const std::string concern =
      "the baker was killed by SIGABRT (signal 6), not ended by an exit: the case passes, as a "
      "refusal may end so, but it may have crashed after its refusal";
  EXPECT_TRUE(contains(refused.out, "test "s + REJECTS + " ... ok\nnote: " + REJECTS + ": " + concern + "\n"))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\n::warning title="s + REJECTS + "%3A passed%2C in question::" + concern + "\n"))
      << refused.out;
  EXPECT_TRUE(contains(read_text(green), "\nPassed, but in question:\n\n- "s + "ridgecast\\_preflight\\_rejects\\_modder\\_allocated\\_record\\_id" +
                                             ": the baker was killed by SIGABRT \\(signal 6\\)\\, not ended by an exit\\: "))
      << read_text(green);
}

// Where a reason is read first (the summary's column, GitHub's annotations) it leads with
// the cause: a path as the case sees it, the baker's first words after a first line that
// ends before them; the message itself is as it was.
TEST_F(Evidence, ReasonsLeadWithTheCause) {
  const fs::path summary = dir / "summary.md";
  const std::string body = std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS) + R"sh(
[ $case = rejects ] && { echo 'error: client_portal.dat: block 3 is truncated' >&2; exit 3; }
echo 'tile worker still busy' >&2; exit 0
)sh";
  const Outcome run = suite(body, {"--summary", summary.native(), "--ci", "github"});
  EXPECT_EQ(run.status, 101 * 256) << run.out << run.err;
  const std::string md = read_text(summary);
  EXPECT_TRUE(contains(md, " | FAILED | expected JSONL at out\\/0xA9B4\\.scenery\\.jsonl \\(stderr\\=tile worker still busy | "))
      << md;
  EXPECT_TRUE(contains(md, " | FAILED | stderr missing \\`modder\\-allocated\\`\\; got\\: error\\: client\\_portal\\.dat\\: "
                           "block 3 is truncated | "))
      << md;
  EXPECT_TRUE(contains(run.out, "::error title="s + ACCEPTS + "::expected JSONL at out/0xA9B4.scenery.jsonl (stderr=tile worker still busy\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "::error title="s + REJECTS +
                                    "::stderr missing `modder-allocated`; got: error: client_portal.dat: block 3 is truncated\n"))
      << run.out;
  // The message keeps the workspace's path, as the case gives it (wherever the
  // workspaces went: for an ordinary user, the scratch volume here is root's).
  const auto message = run.out.find("\nexpected JSONL at /");
  EXPECT_NE(message, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/out/0xA9B4.scenery.jsonl (stderr=tile worker still busy\n", message), std::string::npos)
      << run.out;
}

// Nothing the baker prints steers the CI job: under --ci github the failures stand
// between GitHub's guard lines, whose token is new each run, and each failed case gets
// one annotation; the console shows escape sequences as pictures whatever --ci says,
// while JSON keeps the exact text.
TEST_F(Evidence, BakerTextNeverSteersTheCiJob) {
  const std::string steers =
      "printf '::add-mask::secret\\n::stop-commands::guess\\n\\033[2Jcleared\\rrewritten\\n' >&2; exit 0";
  const Outcome plain = suite(steers, {"--exact", REJECTS});
  // Without --ci, no guard of the suite's: the baker's own line is the only one.
  EXPECT_EQ(plain.out.find("::stop-commands::"), plain.out.find("::stop-commands::guess")) << plain.out;
  EXPECT_EQ(plain.out.find("::stop-commands::", plain.out.find("::stop-commands::") + 1), std::string::npos);
  EXPECT_FALSE(contains(plain.out, "\x1b") || contains(plain.out, "\r")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "\xE2\x90\x9B[2Jcleared\xE2\x90\x8Drewritten\n")) << plain.out;
  std::string tokens[2];
  for (std::string& token : tokens) {
    const Outcome run = suite(steers, {"--exact", REJECTS, "--ci", "github"});
    EXPECT_EQ(run.status, 101 * 256);
    const std::string open = "\nfailures:\n\n::stop-commands::";
    const auto at = run.out.find(open);
    ASSERT_NE(at, std::string::npos) << run.out;
    token = run.out.substr(at + open.size(), 32);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(run.out.substr(at + open.size() + 32, 1), "\n");
    const auto baker_text = run.out.find("::add-mask::secret");
    const auto close = run.out.find("\n::" + token + "::\nfailures:\n");
    EXPECT_TRUE(baker_text > at && close != std::string::npos && baker_text < close) << run.out;
    EXPECT_TRUE(contains(run.out, "\n::error title="s + REJECTS +
                                      "::expected non-zero exit; stdout= stderr=::add-mask::secret\n"))
        << run.out;
  }
  EXPECT_NE(tokens[0], tokens[1]);
  const Outcome json = suite(steers, {"--exact", REJECTS, "--format", "json", "--ci", "github"});
  EXPECT_TRUE(contains(json.out, R"(stderr=::add-mask::secret\n::stop-commands::guess\n\u001b[2Jcleared\rrewritten\n")"))
      << json.out;
}

// Under --ci github no line the suite writes acts on the job's log: "##[" in mid-line on
// either stream, a notice on a passing case that names a directory the baker chose, the
// JUnit document on the console; and the baker is not given the runner's files to write
// commands into. As root the baker mounts over its directories (in a mount namespace of
// the run's own) so that its workspace stays and is named.
TEST_F(Evidence, UnderGithubNoLineActsAndTheBakerGetsNoFileCommands) {
  const std::string body = std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS) + R"sh(
printf 'out ##[warning title=forged]x\n'
printf 'err ##[error title=forged]y\n  ::error::z\n' >&2
for v in GITHUB_ENV GITHUB_PATH GITHUB_OUTPUT GITHUB_STATE GITHUB_STEP_SUMMARY; do
  eval "f=\${$v-}"
  if [ -n "$f" ]; then echo "given $v" >&2; echo "PATH=/forged" >> "$f"; fi
done
m="$out/x ##[error title=forged]x"
mkdir "$m" && mount -t tmpfs none "$m" 2>/dev/null
[ $case = rejects ] && exit 0  # fails: the failures section has the baker's text
bake
)sh";
  const bool root = ::geteuid() == 0;
  std::vector<std::string> args;
  for (const char* name : {"GITHUB_ENV", "GITHUB_PATH", "GITHUB_OUTPUT", "GITHUB_STATE", "GITHUB_STEP_SUMMARY"}) {
    std::ofstream(dir / name).flush();
    args.push_back(std::string(name) + "=" + (dir / name).native());
  }
  // The mounts go with the run's own mount namespace.
  if (root) args.insert(args.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private"});
  args.insert(args.end(), {SUITE_PATH, "--ci", "github", "--junit", "/dev/stdout"});
  const Outcome run = suite(body, args, "/usr/bin/env");
  // What the mounts kept, once they are gone.
  const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
  for (const auto& entry : fs::directory_iterator(base)) fs::remove_all(entry.path());
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;

  for (const char* name : {"GITHUB_ENV", "GITHUB_PATH", "GITHUB_OUTPUT", "GITHUB_STATE", "GITHUB_STEP_SUMMARY"}) {
    EXPECT_EQ(read_text(dir / name), "") << name;
  }
  EXPECT_FALSE(contains(run.out, "given GITHUB_")) << run.out;
  const std::string both = run.out + run.err;
  EXPECT_FALSE(contains(both, "##[")) << both;
  // The suite's own commands are the only lines that start one, blanks aside.
  std::istringstream lines(both);
  std::string token;
  for (std::string line; std::getline(lines, line);) {
    const std::string command = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!command.starts_with("::")) continue;
    if (token.empty() && command.starts_with("::stop-commands::")) token = command.substr(17);
    const bool own = command.starts_with("::stop-commands::") || command == "::" + token + "::" ||
                     command.starts_with("::error title="s + REJECTS + "::");
    EXPECT_TRUE(own) << line;
  }
  EXPECT_TRUE(contains(run.out, "\n stderr=err \\u0023#[error title=forged]y\n  \\u003a:error::z\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "<failure type=\"assertion\" message=\"expected non-zero exit; stdout=out "
                                "&#35;#[warning title=forged]x\">"))
      << run.out;
  if (root) {
    // A notice of a passing case names the directory the baker chose, made inert.
    EXPECT_TRUE(contains(run.out, "\nnote: "s + ACCEPTS + ": workspace not deleted: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "/out/x \\u0023#[error title=forged]x")) << run.out;
  }
}

// The guard's token exists in no process a baker can reach while it runs: a baker that
// reads the memory of every process above it (as root, as a hostile one would through
// /proc/PID/mem) finds no trace of the token the run then guards its failures with.
TEST_F(Evidence, ABakerThatLooksForTheGuardsTokenFindsNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root reads the memory of every process above it";
  const fs::path found = dir / "found";
  // Every run of hex digits of the token's length or more in the writable memory of
  // each ancestor (the keeper, the suite and on up), regions past 256 MiB (a
  // sanitizer's shadow) aside.
  const std::string scan = R"py(
import os, re, sys
found = open(sys.argv[1], "a")
pid = os.getppid()
while pid > 1:
    try:
        maps = open(f"/proc/{pid}/maps").read().splitlines()
        mem = open(f"/proc/{pid}/mem", "rb", 0)
    except OSError as e:
        print("unreadable", pid, e, file=found)
        maps, mem = [], None
    for line in maps:
        span, perms = line.split()[:2]
        start, end = (int(x, 16) for x in span.split("-"))
        if perms[:2] != "rw" or end - start > (256 << 20):
            continue
        try:
            mem.seek(start)
            chunk = mem.read(end - start)
        except (OSError, ValueError, OverflowError):
            continue
        for run in re.findall(rb"[0-9a-f]{32,}", chunk):
            print(run.decode(), file=found)
    status = open(f"/proc/{pid}/status").read()
    pid = int(re.search(r"PPid:\s*(\d+)", status).group(1))
print("scanned", file=found)
)py";
  const Outcome run = suite("/usr/bin/python3 -c '" + scan + "' " + found.native() + "; echo looked",
                            {"--exact", REJECTS, "--ci", "github"});
  ASSERT_EQ(run.status, 101 * 256) << run.out << run.err;
  const std::string open = "\n::stop-commands::";
  const auto at = run.out.find(open);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string token = run.out.substr(at + open.size(), 32);
  const std::string seen = read_text(found);
  EXPECT_TRUE(contains(seen, "scanned\n")) << seen.substr(0, 2000);
  // It would see one: the digest of the baker's file is in the suite's memory.
  EXPECT_TRUE(contains(seen, run.out.substr(run.out.find("(sha256 ") + 8, 64))) << seen.substr(0, 2000);
  EXPECT_FALSE(contains(seen, token)) << "the baker found the token " << token;
}

}  // namespace
}  // namespace preflight
