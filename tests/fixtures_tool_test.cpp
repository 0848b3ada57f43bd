// The fixtures tool end to end: what it writes is what a case hands to its baker, its
// printed command line is the one the case runs, and it reproduces each verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_fixtures.h"
#include "shell_word.h"
#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// A baker that keeps what it was given: its arguments, NUL-terminated, and a copy of
// dat_dir and of the listing of out/ in RIDGECAST_TEST_KEEP. Then it fails.
constexpr const char* RECORDER = R"sh(#!/bin/sh
keep=$RIDGECAST_TEST_KEEP
printf '%s\0' "$@" > "$keep/argv"
mkdir "$keep/dat_dir" && cp "$2"/* "$keep/dat_dir/"
ls -A "$6" > "$keep/out_listing"
exit 1
)sh";

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    parts.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

CapturedRun run_with(const std::vector<std::string>& env_and_command) {
  return run_captured("/usr/bin/env", env_and_command, "run");
}

// The tool's printed command line for `name`.
std::string command_line(const std::string& report, const std::string& name) {
  const std::string head = "\n" + name + "\n  run:\n    ";
  const auto start = report.find(head);
  if (start == std::string::npos) return "(no command line for " + name + ")";
  const auto from = start + head.size();
  return report.substr(from, report.find('\n', from) - from);
}

// `path` and everything below it, as paths relative to it, directories marked with '/'.
std::vector<std::string> tree(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    names.push_back(fs::relative(entry.path(), path).native() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char* const CASES[] = {ACCEPTS_CASE, REJECTS_CASE};

TEST(FixturesTool, WritesWhatTheCaseHandsItsBakerAndPrintsItsCommandLine) {
  const TestDir dir;
  const fs::path recorder = dir.write("recorder", RECORDER, 0755);
  // A space and a quote: the printed line must survive the paste.
  const fs::path fixtures = dir.path / "fix 'tures";
  const CapturedRun tool = run_captured(FIXTURES_PATH, {fixtures.native()}, "run tool");
  ASSERT_EQ(tool.status, 0) << tool.stderr_bytes;
  EXPECT_EQ(tool.stderr_bytes, "");

  // Nothing else is written: per case, dat_dir/ with the three archives and an empty out/.
  std::vector<std::string> expected_tree;
  for (const char* name : CASES) {
    for (const char* entry : {"/", "/dat_dir/", "/dat_dir/client_cell_1.dat",
                              "/dat_dir/client_local_English.dat", "/dat_dir/client_portal.dat",
                              "/out/"}) {
      expected_tree.push_back(std::string(name) + entry);
    }
  }
  std::sort(expected_tree.begin(), expected_tree.end());
  EXPECT_EQ(tree(fixtures), expected_tree);

  for (const char* name : CASES) {
    SCOPED_TRACE(name);
    const fs::path from_suite = dir.path / (std::string("suite-") + name);
    const fs::path from_paste = dir.path / (std::string("paste-") + name);
    fs::create_directories(from_suite);
    fs::create_directories(from_paste);
    run_with({"RIDGECAST_TEST_BAKER=" + recorder.native(),
              "RIDGECAST_TEST_KEEP=" + from_suite.native(), SUITE_PATH, "--exact", name});
    const std::string line = command_line(tool.stdout_bytes, name);
    EXPECT_EQ(line.rfind(shell_word(DISPATCH_BAKER_PATH) + " ", 0), 0u) << line;
    const CapturedRun pasted = run_with({"RIDGECAST_TEST_BAKER=" + recorder.native(),
                                         "RIDGECAST_TEST_KEEP=" + from_paste.native(),
                                         "/bin/bash", "-c", line});
    EXPECT_EQ(pasted.status, 256) << pasted.stderr_bytes;

    // The same arguments but for the two paths, which name the tool's folders.
    std::vector<std::string> suite_argv = split_nul(read_text(from_suite / "argv"));
    const std::vector<std::string> pasted_argv = split_nul(read_text(from_paste / "argv"));
    ASSERT_EQ(suite_argv.size(), 6u);
    suite_argv[1] = (fixtures / name / "dat_dir").native();
    suite_argv[5] = (fixtures / name / "out").native();
    EXPECT_EQ(pasted_argv, suite_argv);

    // The same archives, byte for byte, and out/ empty in both runs.
    const fs::path written = fixtures / name / "dat_dir";
    EXPECT_EQ(names_in(from_suite / "dat_dir"), names_in(written));
    for (const std::string& file : names_in(written)) {
      EXPECT_EQ(read_text(from_suite / "dat_dir" / file), read_text(written / file)) << file;
      EXPECT_EQ(read_text(from_paste / "dat_dir" / file), read_text(written / file)) << file;
    }
    EXPECT_EQ(read_text(from_suite / "out_listing"), "");
    EXPECT_EQ(read_text(from_paste / "out_listing"), "");
  }
}

TEST(FixturesTool, ItsOutputAloneReproducesEachVerdictWithTheStandIn) {
  const TestDir dir;
  const CapturedRun tool = run_captured(FIXTURES_PATH, {dir.path.native()}, "run tool");
  ASSERT_EQ(tool.status, 0) << tool.stderr_bytes;
  const std::string baker = "RIDGECAST_TEST_BAKER=" + std::string(STANDIN_PATH);

  const fs::path accept_out = dir.path / ACCEPTS_CASE / "out";
  const CapturedRun accepted =
      run_with({baker, "/bin/bash", "-c", command_line(tool.stdout_bytes, ACCEPTS_CASE)});
  EXPECT_EQ(accepted.status, 0) << accepted.stderr_bytes;
  const std::string sidecar = read_text(accept_out / SIDECAR_NAME);
  EXPECT_TRUE(fs::exists(accept_out / JSONL_NAME));
  // Every text the tool says the sidecar must contain is there, and the digests it
  // names are those of the files it wrote, taken here by another program.
  std::size_t texts = 0;
  const std::string marker = "the sidecar contains \"";
  for (auto at = tool.stdout_bytes.find(marker); at != std::string::npos;
       at = tool.stdout_bytes.find(marker, at + 1), ++texts) {
    const auto from = at + marker.size();
    std::string text = tool.stdout_bytes.substr(from, tool.stdout_bytes.find("\"\n", from) - from);
    if (const auto tab = text.find("\\t"); tab != std::string::npos) text.replace(tab, 2, "\t");
    EXPECT_NE(sidecar.find(text), std::string::npos) << text << "\nin\n" << sidecar;
  }
  EXPECT_EQ(texts, 6u);
  for (const CaseArchive& archive : acceptance_archives()) {
    const fs::path file = dir.path / ACCEPTS_CASE / "dat_dir" / archive.name;
    const CapturedRun sum = run_captured("/usr/bin/sha256sum", {file.native()}, "sha256sum");
    const std::string expected =
        "\"" + std::string(archive.name) + "\\t" + sum.stdout_bytes.substr(0, 64) + "\"";
    EXPECT_NE(tool.stdout_bytes.find(expected), std::string::npos) << expected;
  }

  const CapturedRun rejected =
      run_with({baker, "/bin/bash", "-c", command_line(tool.stdout_bytes, REJECTS_CASE)});
  EXPECT_NE(rejected.status, 0);
  const std::string diagnostics = rejected.stdout_bytes + "\n" + rejected.stderr_bytes;
  EXPECT_NE(diagnostics.find(MODDER_TERM), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find(MODDER_ID_TEXT), std::string::npos) << diagnostics;
  EXPECT_FALSE(fs::exists(dir.path / REJECTS_CASE / "out" / SIDECAR_NAME));
}

// What the tool printed under "requires:" for `name`, up to the next case.
std::string requires_block(const std::string& report, const std::string& name) {
  const std::string head = "\n" + name + "\n  run:\n";
  const auto start = report.find(head);
  if (start == std::string::npos) return "(no case " + name + ")";
  const std::string marker = "  requires:\n";
  const auto from = report.find(marker, start);
  if (from == std::string::npos) return "(no requirements for " + name + ")";
  const auto end = report.find("\n\n", from);
  return report.substr(from + marker.size(),
                       end == std::string::npos ? std::string::npos : end + 1 - from - marker.size());
}

std::string numbered(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "    " + std::to_string(i + 1) + ". " + lines[i] + "\n";
  }
  return text;
}

std::string quoted_text(std::string_view text) { return "\"" + escaped_text(text) + "\""; }

// Each case's whole checklist, item by item in the order the case checks, its texts
// taken from the case description the cases themselves check against.
TEST(FixturesTool, ItsChecklistsAreWhatTheCasesCheck) {
  const TestDir dir;
  const fs::path fixtures = dir.path / "fix 'tures";
  const CapturedRun tool = run_captured(FIXTURES_PATH, {fixtures.native()}, "run tool");
  ASSERT_EQ(tool.status, 0) << tool.stderr_bytes;

  const fs::path rejects_out = fixtures / REJECTS_CASE / "out";
  const std::string either = "standard output or standard error contains ";
  EXPECT_EQ(requires_block(tool.stdout_bytes, REJECTS_CASE),
            numbered({
                "exit status not 0: a non-zero exit code, or an end by a signal",
                either + quoted_text(MODDER_TERM),
                either + quoted_text(MODDER_ID_TEXT),
                "afterwards nothing exists at " + shell_word((rejects_out / SIDECAR_NAME).native()) +
                    " (a dangling link counts as nothing)",
            }));

  const fs::path accepts_out = fixtures / ACCEPTS_CASE / "out";
  std::vector<std::string> accepts = {
      "exit status 0",
      shell_word((accepts_out / JSONL_NAME).native()) + " exists (links followed)",
      shell_word((accepts_out / SIDECAR_NAME).native()) + " exists (links followed)",
      "the sidecar is valid UTF-8",
  };
  // The digests of the archives written, taken by another program.
  for (const CaseArchive& archive : acceptance_archives()) {
    const fs::path file = fixtures / ACCEPTS_CASE / "dat_dir" / archive.name;
    const CapturedRun sum = run_captured("/usr/bin/sha256sum", {file.native()}, "sha256sum");
    accepts.push_back("the sidecar contains " +
                      quoted_text(sidecar_line(archive.name, sum.stdout_bytes.substr(0, 64))));
  }
  for (const std::string_view text : PROVENANCE_TEXTS) {
    accepts.push_back("the sidecar contains " + quoted_text(text));
  }
  EXPECT_EQ(requires_block(tool.stdout_bytes, ACCEPTS_CASE), numbered(accepts));
}

// A failure after the tool began to write removes all it made: the case folders and
// the levels of DIR it created; what was there before stays.
TEST(FixturesTool, AFailedRunLeavesNothingItMadeAndNamesTheFailedCall) {
  struct Row {
    const char* name;
    const char* dir;  // relative to the test's directory
    bool there_before;  // "there/own" exists before the run
    std::vector<std::string> left;  // the test's directory afterwards
  };
  const Row rows[] = {
      {"DIR and two parents made by the run", "made/by/run", false, {}},
      {"DIR there before, with a file of its own", "there", true, {"there/", "there/own"}},
      {"a parent there before", "there/made/by-run", true, {"there/", "there/own"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    if (row.there_before) {
      fs::create_directory(dir.path / "there");
      dir.write("there/own", "keep");
    }
    // Standard output on a full device: everything is written before it fails.
    const CapturedRun run = run_captured(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", FIXTURES_PATH, (dir.path / row.dir).native()},
        "run tool");
    EXPECT_EQ(run.status, 256);
    EXPECT_EQ(run.stderr_bytes,
              "error: print fixtures: write stdout: No space left on device (os error 28, ENOSPC)\n");
    EXPECT_EQ(tree(dir.path), row.left);
  }
}

// What is in the way is named, nothing is written, and whatever was there is untouched.
TEST(FixturesTool, RefusesToWriteOverAnything) {
  struct Row {
    const char* name;
    void (*plant)(const fs::path& dir, const fs::path& victim);
    std::string in_the_way;  // relative to the fixtures directory; "" for itself
  };
  const Row rows[] = {
      // The first case's folder, as an empty directory.
      {"existing folder",
       [](const fs::path& d, const fs::path&) { fs::create_directory(d / ACCEPTS_CASE); },
       ACCEPTS_CASE},
      // Only the second is in the way: the first must not be left behind.
      {"file in the second case's place",
       [](const fs::path& d, const fs::path&) { std::ofstream(d / REJECTS_CASE) << "keep"; },
       REJECTS_CASE},
      // A link to a directory elsewhere: nothing is written through it.
      {"link to another directory",
       [](const fs::path& d, const fs::path& v) {
         fs::create_directory_symlink(v, d / ACCEPTS_CASE);
       },
       ACCEPTS_CASE},
      {"dangling link",
       [](const fs::path& d, const fs::path& v) {
         fs::create_symlink(v / "nowhere", d / REJECTS_CASE);
       },
       REJECTS_CASE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    const fs::path fixtures = dir.path / "fixtures";
    const fs::path victim = dir.path / "victim";
    fs::create_directories(fixtures);
    fs::create_directories(victim);
    row.plant(fixtures, victim);
    const std::vector<std::string> before = tree(dir.path);

    const CapturedRun run = run_captured(FIXTURES_PATH, {fixtures.native()}, "run tool");
    EXPECT_EQ(run.status, 256);
    EXPECT_EQ(run.stdout_bytes, "");
    EXPECT_EQ(run.stderr_bytes, "error: create case folder: mkdir " +
                                    (fixtures / row.in_the_way).native() +
                                    ": File exists (os error 17, EEXIST)\n");
    EXPECT_EQ(tree(dir.path), before);
  }
}

TEST(FixturesTool, CommandLine) {
  const TestDir dir;
  const fs::path file = dir.write("a-file", "x");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{}, 2 * 256, "error: expected one argument, the directory to write into\n"},
      {{"a", "b"}, 2 * 256, "error: expected one argument, the directory to write into\n"},
      {{"--bogus"}, 2 * 256, "error: expected one argument, the directory to write into\n"},
      {{file.native()}, 256,
       "error: create fixtures dir: mkdir " + file.native() +
           ": Not a directory (os error 20, ENOTDIR)\n"},
  };
  for (const auto& row : rows) {
    const CapturedRun run = run_captured(FIXTURES_PATH, row.args, "run tool");
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.stderr_bytes.substr(0, row.err.size()), row.err);
  }
  // After "--" a relative name may start with a dash (the tool runs in our directory).
  const std::string dashed = "-fixtures-" + std::to_string(::getpid());
  const CapturedRun run = run_captured(FIXTURES_PATH, {"--", dashed}, "run tool");
  EXPECT_EQ(run.status, 0) << run.stderr_bytes;
  EXPECT_TRUE(fs::is_directory(fs::path(dashed) / CASES[0] / "dat_dir"));
  fs::remove_all(dashed);
}

// A copy found on a runner says which baker it runs, and whether it can right now.
TEST(BuildFacts, HelpOfEachCopyEndsWithWhatItWasBuiltFor) {
  const std::string baker = "  baker           ";
  fs::create_directories(SCRATCH_VOLUME_PATH);
  const std::string scratch = std::string("  scratch volume  ") + SCRATCH_VOLUME_PATH +
                              " (present; workspaces go to " + SCRATCH_VOLUME_PATH +
                              "/kestrel-scratch/ridgecast-test)\n";
  const std::string usable = baker + DISPATCH_BAKER_PATH + " (present and executable)\n" + scratch;
  // The suite's copies run their bakers under the build tree's keeper; the tool runs none.
  const std::string keeper = std::string("  keeper          ") + BUILD_KEEPER_PATH + " (present and executable)\n";
  const struct {
    const char* program;
    std::string tail;
  } rows[] = {
      {SUITE_PATH, usable + keeper},
      {FIXTURES_PATH, usable},
      {MISSING_BAKER_SUITE_PATH,
       baker + MISSING_BAKER_PATH + " (not usable: No such file or directory (os error 2, ENOENT))\n" + scratch +
           keeper},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    const CapturedRun run = run_captured(row.program, {"--help"}, "help");
    EXPECT_EQ(run.status, 0);
    const std::string tail = "\nBuilt for:\n" + row.tail;
    ASSERT_GE(run.stdout_bytes.size(), tail.size());
    EXPECT_EQ(run.stdout_bytes.substr(run.stdout_bytes.size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace preflight
