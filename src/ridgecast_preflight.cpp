// ridgecast_preflight: the acceptance suite a build of the baker must pass.
//
// Two cases, each in a private workspace: one plants a modder-allocated record id
// and requires the baker to refuse the archives without leaving a sidecar; the
// other gives it clean archives and requires the landblock's output and a sidecar
// that lists each input archive's SHA-256.

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "baker.h"
#include "build_facts.h"
#include "cancel.h"
#include "case_fixtures.h"
#include "case.h"
#include "check.h"
#include "check_faults.h"
#include "check_reproducible.h"
#include "digest.h"
#include "evidence.h"
#include "excerpt.h"
#include "files.h"
#include "harness.h"
#include "preflight_config.h"
#include "utf8.h"
#include "workspace.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

using config::BAKER_PATH;
using config::SCRATCH_VOLUME;

TempDirOrPath scratch_root() {
  // Only the fallback needs it; an unusable temporary directory fails there, with the
  // error of looking it up.
  const TempDirLookup temp = look_up_temp_dir();
  return scratch_root_in({SCRATCH_VOLUME, temp.dir, std::chrono::system_clock::now, temp.error});
}

BakerRun run_baker(const fs::path& dat_dir, const fs::path& out,
                   const std::vector<std::string>& watched = {}) {
  return run_baker_at(BAKER_PATH, dat_dir, out, watched);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

constexpr bool ascii_without_line_feed(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
  }
  return true;
}

// Whether the baker printed `term` on either stream. The rejection looks for its terms
// in the diagnostics as its message shows them: both streams decoded lossily, joined by
// a line feed. Searching each stream's raw bytes gives the same answer: lossy decoding
// copies every ASCII byte as it is and makes no ASCII byte of anything else, and a term
// that is ASCII without a line feed never spans the join. So each stream is searched
// as it comes (the run watches for the terms), never decoded or held whole.
bool printed(const BakerRun& run, std::string_view term) {
  return contains(run.stdout_capture, term, "search baker output") ||
         contains(run.stderr_capture, term, "search baker output");
}
static_assert(ascii_without_line_feed(MODDER_TERM) && ascii_without_line_feed(MODDER_ID_TEXT));

// "stdout=OUT stderr=ERR", each stream quoted as quoted_baker_stream does.
std::string both_streams(const BakerRun& run) {
  return "stdout=" + quoted_baker_stream(run.stdout_capture, "stdout") +
         " stderr=" + quoted_baker_stream(run.stderr_capture, "stderr");
}

// Where a case function's name stands: on the line after the call, after
// "CaseOutcome ". The builtins rather than std::source_location, which clang 14
// cannot compile with libstdc++ 12 (the static analysis runs under clang).
constexpr SourceSpan name_on_next_line(std::string_view name, const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) {
  constexpr unsigned column = sizeof("CaseOutcome ");
  return {file, line + 1, column, line + 1, column + static_cast<unsigned>(name.size())};
}

constexpr SourceSpan REJECTS_SOURCE = name_on_next_line(REJECTS_CASE);
CaseOutcome ridgecast_preflight_rejects_modder_allocated_record_id() {
  // With --check-faults: released after the workspace, so its evidence goes beside the
  // case's bake's (second_bake.h).
  SecondBake fault_bakes(FAULT_BAKES_DIR, FAULT_POINT_KEPT);
  const TempDirOrPath workspace = scratch_root();  // first in, last out: deleted last
  const fs::path dat_dir = workspace.path() / "dat_dir";
  make_dirs(dat_dir, "create dat_dir");
  // A time limit or a signal stops the case at its next step (cancel.h).
  stop_if_cancelled("create dat");
  write_archives(dat_dir, rejection_archives());
  const fs::path out = workspace.path() / "out";
  make_dirs(out, "create out");

  stop_if_cancelled("spawn ridgecast");
  const BakerRun run =
      run_baker(dat_dir, out, {std::string(MODDER_TERM), std::string(MODDER_ID_TEXT)});

  if (run.status == 0) fail("expected non-zero exit; " + both_streams(run));
  // The diagnostics as they are searched (see `printed`): both streams, a line feed between.
  const auto diagnostics = [&run] {
    return quoted_baker_stream(run.stdout_capture, "stdout") + "\n" +
           quoted_baker_stream(run.stderr_capture, "stderr");
  };
  if (!printed(run, MODDER_TERM)) {
    fail("stderr missing `" + std::string(MODDER_TERM) + "`; got: " + diagnostics());
  }
  if (!printed(run, MODDER_ID_TEXT)) {
    fail("stderr missing the offending id `" + std::string(MODDER_ID_TEXT) + "`; got: " +
         diagnostics());
  }
  const fs::path sidecar = out / SIDECAR_NAME;
  if (path_exists(sidecar)) {
    fail("sidecar was emitted despite pre-flight rejection at " + path_text(sidecar));
  }
  // The check beyond the case's own, only when the run asks for it.
  check_faults(BAKER_PATH, FaultCase::Rejects, rejection_archives(), scratch_root, fault_bakes);
  return std::nullopt;
}

constexpr SourceSpan ACCEPTS_SOURCE = name_on_next_line(ACCEPTS_CASE);
CaseOutcome ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes() {
  // With --check-reproducible: released after the workspace, so its evidence goes beside
  // the first bake's (second_bake.h).
  SecondBake second;
  SecondBake fault_bakes(FAULT_BAKES_DIR, FAULT_POINT_KEPT);  // with --check-faults, the same
  const TempDirOrPath workspace = scratch_root();  // first in, last out: deleted last
  const fs::path dat_dir = workspace.path() / "dat_dir";
  make_dirs(dat_dir, "create dat_dir");
  const std::vector<CaseArchive> archives = acceptance_archives();
  // A time limit or a signal stops the case at its next step (cancel.h).
  stop_if_cancelled("create dat");
  write_archives(dat_dir, archives);
  // Taken before the baker runs: it must list the archives as they were given to it.
  stop_if_cancelled("read for hash");
  std::vector<std::string> expected_lines;
  for (const CaseArchive& archive : archives) {
    const std::string digest = sha256_hex_of_file(dat_dir / archive.name);
    expected_lines.push_back(sidecar_line(archive.name, digest));
  }
  const fs::path out = workspace.path() / "out";
  make_dirs(out, "create out");

  stop_if_cancelled("spawn ridgecast");
  const auto started = std::chrono::system_clock::now();
  const BakerRun run = run_baker(dat_dir, out);
  const auto ended = std::chrono::system_clock::now();
  const auto stderr_text = [&run] { return quoted_baker_stream(run.stderr_capture, "stderr"); };

  if (run.status != 0) {
    fail("expected exit 0; status=" + exit_status_text(run.status) + " " + both_streams(run));
  }
  const fs::path jsonl = out / JSONL_NAME;
  if (!path_exists(jsonl)) {
    fail("expected JSONL at " + path_text(jsonl) + " (stderr=" + stderr_text() + ")");
  }
  const fs::path sidecar_path = out / SIDECAR_NAME;
  if (!path_exists(sidecar_path)) {
    fail("expected sidecar at " + path_text(sidecar_path) + " (stderr=" + stderr_text() + ")");
  }
  stop_if_cancelled("read sidecar");
  // Whatever the baker left there: only a regular file, never through a link, and never
  // in a way that can block (files.h).
  const std::string sidecar = read_regular_file(sidecar_path, "read sidecar", MAX_SIDECAR_BYTES);
  if (!is_valid_utf8(sidecar)) {
    fail("read sidecar: read " + path_text(sidecar_path) + ": stream did not contain valid UTF-8");
  }

  for (const std::string& line : expected_lines) {
    if (!contains(sidecar, line)) {
      const std::string kept = kept_path("out/" + std::string(SIDECAR_NAME));
      fail("sidecar missing `" + line + "`; full sidecar:\n" + quoted_text(sidecar, kept));
    }
  }
  for (const std::string_view text : PROVENANCE_TEXTS) {
    if (!contains(sidecar, text)) {
      fail("assertion failed: sidecar.contains(\"" + escaped_text(text) + "\")");
    }
  }
  // The checks beyond the case's own, each only when the run asks for it.
  check_reproducible(BAKER_PATH, {out, archives, started, ended}, scratch_root, second);
  check_faults(BAKER_PATH, FaultCase::Accepts, archives, scratch_root, fault_bakes);
  return std::nullopt;
}

constexpr CaseDescriptor ACCEPTS = {
    ACCEPTS_CASE,
    false,
    nullptr,
    ACCEPTS_SOURCE,
    {},
    CaseKind::Integration,
    ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes,
};

constexpr CaseDescriptor REJECTS = {
    REJECTS_CASE,
    false,
    nullptr,
    REJECTS_SOURCE,
    {},
    CaseKind::Integration,
    ridgecast_preflight_rejects_modder_allocated_record_id,
};

// In ascending byte order of name, whatever the order of the functions above.
constexpr std::array<const CaseDescriptor*, 2> CASES = {&ACCEPTS, &REJECTS};

// The suite entry: the harness reads its command line, runs the cases and says
// what the process's exit status is. Its --help ends with what this copy was built for,
// and every report of a run names the baker it judged.
int suite_main(int argc, const char* const* argv) {
  const BuildConfig built_for{config::VERSION, BAKER_PATH, config::BAKER_IS_STANDIN,
                              SCRATCH_VOLUME, config::KEEPER_PATH};
  return test_main_static(CASES.data(), CASES.size(), argc, argv, &built_for);
}

}  // namespace
}  // namespace preflight

int main(int argc, char** argv) { return preflight::suite_main(argc, argv); }
