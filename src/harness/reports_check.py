#!/usr/bin/env python3
"""Process-level checks of the harness, run against the demo suite (harness_demo.cpp).

    reports_check.py DEMO json|junit|timeout|interrupt|repeat|progress

json, junit: each report is read back by a real parser, for a failing run (with a
message full of control bytes, a NUL, "]]>", quotes and non-ASCII text), a passing,
a filtered and an ignored one, and a case's notice. timeout, interrupt: cases whose child sleeps for 30 s
are stopped by --timeout or by SIGINT/SIGTERM; the run ends promptly, the children
are gone and the workspaces deleted. repeat: --repeat 3 in JSON and JUnit, read back
the same way. progress: --repeat on a pseudo-terminal draws its progress line and ends
with the lines a pipe gets, and a pipe gets no control sequence.
"""

import ctypes
import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time
import tty
import xml.etree.ElementTree as ET

DEMO = sys.argv[1]

# The same bytes as AWKWARD in harness_demo.cpp.
AWKWARD = (b"expected \"modder-allocated\" in stderr, found 'none' \\ ]]> <&>\n"
           b"second line: caf\xc3\xa9 \xe2\x98\x83\t\x01\x1b[31mred\x1b[0m\r\n"
           b"noncharacter \xef\xbf\xbe \xef\xbf\xbf, bad bytes \xff\xfe end\n"
           b"after a NUL: abc\x00def\x1f\x7f, UTF-16: E\x00R\x00R\x00")
# As text: each byte that is not UTF-8 becomes U+FFFD.
AWKWARD_TEXT = AWKWARD.decode("utf-8", errors="replace")
NOTICE = "the baker left processes running after it exited; they were stopped"
IGNORE_REASON = 'needs "a GPU" & <more>'
SLOW_REASON = "runs for 30 s; for the time-limit and interrupt tests"


def xml_safe(text):
    """The text as the JUnit report must carry it: C0 controls XML 1.0 forbids as their
    control pictures (U+2400 + code), U+FFFE and U+FFFF as U+FFFD."""
    def carried(c):
        if ord(c) < 0x20 and c not in "\t\n\r":
            return chr(0x2400 + ord(c))
        return "\ufffd" if c in "\ufffe\uffff" else c
    return "".join(carried(c) for c in text)


def console_view(text):
    """The text as the console shows it: each control character but TAB and LF (and CR
    before LF) as its picture, DEL as U+2421, C1 controls by their code."""
    shown = []
    for i, c in enumerate(text):
        if c in "\t\n" or (c == "\r" and text[i + 1:i + 2] == "\n"):
            shown.append(c)
        elif ord(c) < 0x20:
            shown.append(chr(0x2400 + ord(c)))
        elif c == "\x7f":
            shown.append("\u2421")
        elif 0x80 <= ord(c) < 0xa0:
            shown.append("\\u%04x" % ord(c))
        else:
            shown.append(c)
    return "".join(shown)


def run(*args, env=None):
    done = subprocess.run([DEMO, *args], capture_output=True, timeout=60, env=env)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def events(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def check_json():
    # Failing run, with the ignored cases reported: every line is one JSON object.
    status, out, _ = run("--format", "json", "--test-threads", "1")
    expect(status == 101, f"status {status}")
    ev = events(out)
    expect(ev[0] == {"type": "suite", "event": "started", "test_count": 6}, ev[0])
    by_name = {(e.get("name"), e["event"]): e for e in ev if e["type"] == "test"}
    failed = by_name[("demo_awkward_message", "failed")]
    expect(failed["stdout"] == AWKWARD_TEXT, repr(failed["stdout"]))
    expect(failed["exec_time"] >= 0 and "reason" not in failed, failed)
    expect(by_name[("demo_passes", "ok")]["exec_time"] >= 0, "passes")
    expect("notices" not in by_name[("demo_passes", "ok")], "notices on a case without any")
    expect(by_name[("demo_passes_with_notice", "ok")]["notices"] == [NOTICE], "notice")
    expect(by_name[("demo_ignored_with_reason", "ignored")]["message"] == IGNORE_REASON, "reason")
    expect(by_name[("demo_sleeps_in_a_child", "ignored")]["message"] == SLOW_REASON, "slow reason")
    last = ev[-1]
    expect({k: last[k] for k in ("type", "event", "passed", "failed", "ignored", "measured", "filtered_out")} ==
           {"type": "suite", "event": "failed", "passed": 2, "failed": 1, "ignored": 3, "measured": 0,
            "filtered_out": 0}, last)

    # Passing run of one case by its whole name; filtered run; only ignored ones filtered in.
    for args, passed, ignored, filtered in [(["--exact", "demo_passes"], 1, 0, 5),
                                            (["--skip", "awkward"], 2, 3, 1),
                                            (["ignored_with"], 0, 1, 5)]:
        status, out, _ = run("--format", "json", *args)
        last = events(out)[-1]
        expect(status == 0 and last["event"] == "ok", (args, status, last))
        expect((last["passed"], last["ignored"], last["filtered_out"]) == (passed, ignored, filtered),
               (args, last))

    # The console shows the message with nothing a terminal or a CI log acts on, and the
    # notice after its verdict.
    for fmt in ("pretty", "terse"):
        done = subprocess.run([DEMO, "--format", fmt, "--color", "never"], capture_output=True, timeout=60)
        expect(done.returncode == 101, (fmt, done.returncode))
        shown = console_view(AWKWARD_TEXT).encode("utf-8")
        expect(b"---- demo_awkward_message stdout ----\n" + shown + b"\n\n" in done.stdout, (fmt, done.stdout))
        expect(f"note: demo_passes_with_notice: {NOTICE}\n".encode() in done.stdout, (fmt, done.stdout))

    # Listing.
    status, out, _ = run("--list", "--format", "json")
    ev = events(out)
    expect(status == 0, status)
    expect(ev[0] == {"type": "suite", "event": "discovery"}, ev[0])
    discovered = [e for e in ev if e["event"] == "discovered"]
    expect([e["name"] for e in discovered] ==
           ["demo_awkward_message", "demo_grandchild_holds_output", "demo_ignored_with_reason", "demo_passes",
            "demo_passes_with_notice", "demo_sleeps_in_a_child"], discovered)
    expect(discovered[2]["ignore"] is True and discovered[2]["ignore_message"] == IGNORE_REASON, discovered[2])
    expect(discovered[0]["source_path"].endswith("harness_demo.cpp"), discovered[0])
    expect(ev[-1] == {"type": "suite", "event": "completed", "tests": 6, "benchmarks": 0, "total": 6,
                      "ignored": 3}, ev[-1])


def junit_cases(document):
    root = ET.fromstring(document)
    expect(root.tag == "testsuites", root.tag)
    suite = root.find("testsuite")
    expect(suite.get("name") == os.path.basename(DEMO) and suite.get("timestamp").endswith("Z"), suite.attrib)
    return root, {c.get("name"): c for c in suite.findall("testcase")}


def check_junit():
    # Failing run on standard output.
    status, out, _ = run("--format", "junit")
    expect(status == 101, status)
    root, cases = junit_cases(out.encode("utf-8"))
    expect((root.get("tests"), root.get("failures"), root.get("skipped"), root.get("errors")) ==
           ("6", "1", "3", "0"), root.attrib)
    failure = cases["demo_awkward_message"].find("failure")
    expect(failure.get("type") == "assertion", failure.attrib)
    expect(failure.get("message") == xml_safe(AWKWARD_TEXT.split("\n")[0]), repr(failure.get("message")))
    expect(failure.text == xml_safe(AWKWARD_TEXT), repr(failure.text))
    expect(cases["demo_ignored_with_reason"].find("skipped").get("message") == IGNORE_REASON, "skipped")
    expect(cases["demo_passes"].find("failure") is None and float(cases["demo_passes"].get("time")) >= 0, "ok")
    expect(cases["demo_passes"].find("system-out") is None, "system-out without a notice")
    noted = cases["demo_passes_with_notice"]
    expect(noted.find("failure") is None and noted.find("system-out").text == f"note: {NOTICE}\n", "notice")

    # Passing and filtered runs written to --junit PATH while the console shows pretty output.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.xml")
        for args, tests, skipped in [(["--exact", "demo_passes"], "1", "0"), (["--skip", "awkward"], "5", "3")]:
            status, out, _ = run("--junit", path, "--color", "never", *args)
            expect(status == 0, (args, status))
            expect(f"\ntest result: ok. {int(tests) - int(skipped)} passed; 0 failed; " in out, out)
            with open(path, "rb") as f:
                root, cases = junit_cases(f.read())
            expect((root.get("tests"), root.get("failures"), root.get("skipped")) == (tests, "0", skipped),
                   (args, root.attrib))


def set_child_subreaper():
    # Orphaned grandchildren come to this process, so a leak is visible and reaped here.
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    expect(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "prctl")


def process_table():
    """pid -> (parent pid, command name, state) for every process there is."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), comm, fields[0])
    return table


def descendants(root):
    table = process_table()
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, (ppid, _, _) in table.items() if ppid in frontier} - found
        found |= frontier
    return {pid: table[pid] for pid in found}


def alive(pid):
    # A zombie has ended; only a process still running counts.
    return pid in (table := process_table()) and table[pid][2] != "Z"


def reap_zombies():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def start_sleepers(scratch, *args):
    """Starts the demo on both sleeping cases; returns it with the pids of its two sleeps."""
    env = dict(os.environ, HARNESS_DEMO_SCRATCH=scratch)
    demo = subprocess.Popen([DEMO, "--ignored", "--test-threads", "2", "--color", "never", *args,
                             "demo_sleeps_in_a_child", "demo_grandchild_holds_output"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        # Our own descendants, and orphans that came to us (we are their subreaper).
        sleeps = [pid for pid, (_, comm, state) in {**descendants(demo.pid), **descendants(os.getpid())}.items()
                  if comm == "sleep" and state != "Z"]
        if len(sleeps) == 2:
            # The harness blocks SIGINT and SIGTERM on its threads; no child may inherit that.
            for pid in sleeps:
                with open(f"/proc/{pid}/status") as f:
                    blocked = [line.split()[1] for line in f if line.startswith("SigBlk:")]
                expect(blocked == ["0000000000000000"], f"sleep {pid} starts with signals blocked: {blocked}")
            return demo, sleeps
        time.sleep(0.02)
    demo.kill()
    raise AssertionError("the two sleeps never started")


def check_ended_clean(demo, sleeps, scratch, began, expected_status):
    out, err = demo.communicate(timeout=20)
    took = time.monotonic() - began
    out, err = out.decode(), err.decode()
    expect(demo.returncode == expected_status, (demo.returncode, out, err))
    expect(took < 10, f"took {took:.1f}s")
    time.sleep(0.1)
    reap_zombies()
    expect(not [pid for pid in sleeps if alive(pid)], "a sleep is still running")
    base = os.path.join(scratch, "kestrel-scratch", "ridgecast-test")
    left = os.listdir(base) if os.path.isdir(base) else []
    expect(left == [], f"workspaces left behind: {left}")
    expect(not [e for e in os.listdir(scratch) if e not in ("kestrel-scratch",)], os.listdir(scratch))
    return out, err


def check_timeout():
    set_child_subreaper()
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryDirectory() as reports:
        report = os.path.join(reports, "report.xml")
        began = time.monotonic()
        demo, sleeps = start_sleepers(scratch, "--timeout", "1", "--junit", report)
        out, _ = check_ended_clean(demo, sleeps, scratch, began, 101)
        for name in ("demo_grandchild_holds_output", "demo_sleeps_in_a_child"):
            expect(f"test {name} ... FAILED (time limit exceeded)\n" in out, out)
        expect("time limit exceeded: still running after 1s\n" in out, out)
        expect("\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 4 filtered out;" in out, out)
        with open(report, "rb") as f:
            _, cases = junit_cases(f.read())
        expect({c.find("failure").get("type") for c in cases.values()} == {"timeout"}, "junit type")

    # JSON marks the reason.
    status, out, _ = run("--format", "json", "--timeout", "0.5", "--exact", "--ignored", "demo_sleeps_in_a_child")
    expect(status == 101, status)
    failed = [e for e in events(out) if e.get("event") == "failed" and e["type"] == "test"]
    expect(len(failed) == 1 and failed[0]["reason"] == "time limit exceeded", failed)


def check_interrupt():
    set_child_subreaper()
    for signo in (signal.SIGINT, signal.SIGTERM):
        with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryDirectory() as reports:
            report = os.path.join(reports, "report.xml")
            demo, sleeps = start_sleepers(scratch, "--junit", report)
            began = time.monotonic()
            demo.send_signal(signo)
            out, err = check_ended_clean(demo, sleeps, scratch, began, 128 + signo)
            # Interrupted cases judged nothing: JUnit errors, not failures.
            with open(report, "rb") as f:
                root, cases = junit_cases(f.read())
            expect((root.get("failures"), root.get("errors")) == ("0", "2"), root.attrib)
            expect({c.find("error").get("type") for c in cases.values()} == {"interrupted"}, "junit type")
            expect("\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 4 filtered out;" in out, out)
            name = signal.Signals(signo).name
            expect(out.count(f"interrupted by {name} (signal {int(signo)}) before it finished") == 2, out)
            expect(f"run interrupted by {name}; 0 cases not run\n" in err, err)


def check_repeat():
    # Every run an event of its own, every case a tally; the ignored ones reported once.
    status, out, _ = run("--repeat", "3", "--format", "json", "--test-threads", "2")
    expect(status == 101, status)
    ev = events(out)
    runs = [e for e in ev if e["type"] == "test" and e["event"] in ("ok", "failed")]
    expect(sorted((e["name"], e["run"]) for e in runs) ==
           sorted((name, n) for name in ("demo_awkward_message", "demo_passes", "demo_passes_with_notice")
                  for n in (1, 2, 3)), runs)
    expect(all(e["stdout"] == AWKWARD_TEXT for e in runs if e["name"] == "demo_awkward_message"), "message")
    tallies = {e["name"]: e for e in ev if e["event"] == "tally"}
    awkward = tallies["demo_awkward_message"]
    expect((awkward["runs"], awkward["ran"], awkward["passed"], awkward["failed"], awkward["flaky"]) ==
           (3, 3, 0, 3, False), awkward)
    expect(tallies["demo_passes_with_notice"]["notices"] == [NOTICE], tallies["demo_passes_with_notice"])
    expect(len([e for e in ev if e["event"] == "ignored"]) == 3, "ignored once each")
    last = ev[-1]
    expect((last["passed"], last["failed"], last["ignored"], last["repeat"], last["flaky"]) == (6, 3, 3, 3, 0), last)

    # JUnit: one testcase per case; the failed runs after the first as reruns.
    status, out, _ = run("--repeat", "3", "--format", "junit", "--test-threads", "2")
    expect(status == 101, status)
    root, cases = junit_cases(out.encode("utf-8"))
    expect((root.get("tests"), root.get("failures"), root.get("skipped")) == ("6", "1", "3"), root.attrib)
    awkward = cases["demo_awkward_message"]
    # The first failed run to report: with two threads, not always run 1.
    first = awkward.find("failure").text
    expect(first[:4] == "run " and first[5:] == xml_safe(" of 3: passed 0 of 3 runs\n" + AWKWARD_TEXT), repr(first))
    reruns = awkward.findall("rerunFailure")
    expect(len(reruns) == 2 and all(r.find("stackTrace").text == xml_safe(AWKWARD_TEXT) for r in reruns), reruns)
    props = {p.get("name"): p.get("value") for p in awkward.find("properties")}
    expect((props["runs"], props["passed_runs"], props["flaky"]) == ("3", "0", "false"), props)


def run_on_terminal(*args):
    """The demo with a pseudo-terminal as its standard output (raw: a line feed stays one
    byte); its status and every byte it wrote there."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    demo = subprocess.Popen([DEMO, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the demo has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return demo.wait(timeout=60), out


def on_screen(raw):
    """The lines a terminal shows for `raw`: "\r" and erase-line take a line back to empty."""
    lines, line = [], b""
    for part in re.split(rb"(\r\x1b\[K|\n)", raw):
        if part == b"\r\x1b[K":
            line = b""
        elif part == b"\n":
            lines.append(line)
            line = b""
        else:
            line += part
    return lines, line


def without_times(lines):
    return [re.sub(rb"finished in [0-9.]+s", b"finished in Ts", line) for line in lines]


def check_progress():
    # One thread: a case's name is written as it starts, so the line is drawn beside it.
    args = ("--repeat", "3", "--test-threads", "1", "--color", "never")
    status, raw = run_on_terminal(*args)
    expect(status == 101, status)
    expect(re.search(rb"\r\x1b\[K[^\r\n]*progress: runs [0-9] of 9, [0-9] failed, [0-9]+s", raw), raw)
    lines, last = on_screen(raw)
    expect(last == b"", ("the progress line left on the screen", last))
    piped = subprocess.run([DEMO, *args], capture_output=True, timeout=60)
    expect(piped.returncode == 101, piped.returncode)
    expect(b"\x1b" not in piped.stdout and b"progress:" not in piped.stdout, piped.stdout)
    expect(without_times(lines) == without_times(piped.stdout.split(b"\n")[:-1]), (lines, piped.stdout))
    # No line on a terminal either when the console carries a document a program reads.
    for extra in (("--format", "json"), ("--ci", "gitlab"), ("--junit", "/dev/stdout")):
        status, raw = run_on_terminal("--repeat", "2", *extra)
        expect(b"progress:" not in raw and b"\x1b[K" not in raw, (extra, raw))


CHECKS = {"json": check_json, "junit": check_junit, "timeout": check_timeout, "interrupt": check_interrupt,
          "repeat": check_repeat, "progress": check_progress}

if __name__ == "__main__":
    CHECKS[sys.argv[2]]()
    print(f"{sys.argv[2]}: ok")
