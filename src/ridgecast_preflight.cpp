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

#include "archive.h"
#include "baker.h"
#include "case.h"
#include "check.h"
#include "digest.h"
#include "files.h"
#include "fixtures.h"
#include "harness.h"
#include "preflight_config.h"
#include "utf8.h"
#include "workspace.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

using config::BAKER_PATH;
using config::SCRATCH_VOLUME;

// The landblock both cases name on the baker's command line; its record is
// LANDBLOCK_ID.
constexpr std::string_view JSONL_NAME = "0xA9B4.scenery.jsonl";
constexpr std::string_view SIDECAR_NAME = "bake-source.sha256";

TempDirOrPath scratch_root() {
  // Only the fallback needs it; an unusable temporary directory fails there, with the
  // error of looking it up.
  const TempDirLookup temp = look_up_temp_dir();
  return scratch_root_in({SCRATCH_VOLUME, temp.dir, std::chrono::system_clock::now, temp.error});
}

BakerRun run_baker(const fs::path& dat_dir, const fs::path& out) {
  return run_baker_at(BAKER_PATH, dat_dir, out);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Where a case function's name stands: on the line after the call, after
// "CaseOutcome ". The builtins rather than std::source_location, which clang 14
// cannot compile with libstdc++ 12 (the static analysis runs under clang).
constexpr SourceSpan name_on_next_line(std::string_view name, const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) {
  constexpr unsigned column = sizeof("CaseOutcome ");
  return {file, line + 1, column, line + 1, column + static_cast<unsigned>(name.size())};
}

constexpr SourceSpan REJECTS_SOURCE =
    name_on_next_line("ridgecast_preflight_rejects_modder_allocated_record_id");
CaseOutcome ridgecast_preflight_rejects_modder_allocated_record_id() {
  const TempDirOrPath workspace = scratch_root();  // first in, last out: deleted last
  const fs::path dat_dir = workspace.path() / "dat_dir";
  make_dirs(dat_dir, "create dat_dir");
  write_dat(dat_dir / "client_portal.dat", {{MODDER_ID, modder_payload()}});
  write_dat(dat_dir / "client_cell_1.dat", {});
  write_dat(dat_dir / "client_local_English.dat", {});
  const fs::path out = workspace.path() / "out";
  make_dirs(out, "create out");

  const BakerRun run = run_baker(dat_dir, out);
  const std::string stderr_text = decode_lossy(run.stderr_bytes);
  const std::string stdout_text = decode_lossy(run.stdout_bytes);

  if (run.status == 0) {
    fail("expected non-zero exit; stdout=" + stdout_text + " stderr=" + stderr_text);
  }
  const std::string diagnostics = stdout_text + "\n" + stderr_text;
  if (!contains(diagnostics, "modder-allocated")) {
    fail("stderr missing `modder-allocated`; got: " + diagnostics);
  }
  if (!contains(diagnostics, "0x01FF0001")) {
    fail("stderr missing the offending id `0x01FF0001`; got: " + diagnostics);
  }
  const fs::path sidecar = out / SIDECAR_NAME;
  if (path_exists(sidecar)) {
    fail("sidecar was emitted despite pre-flight rejection at " + path_text(sidecar));
  }
  return std::nullopt;
}

constexpr SourceSpan ACCEPTS_SOURCE =
    name_on_next_line("ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes");
CaseOutcome ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes() {
  const TempDirOrPath workspace = scratch_root();  // first in, last out: deleted last
  const fs::path dat_dir = workspace.path() / "dat_dir";
  make_dirs(dat_dir, "create dat_dir");
  write_dat(dat_dir / "client_portal.dat", {{REGION_ID, region_payload()}});
  write_dat(dat_dir / "client_cell_1.dat", {{LANDBLOCK_ID, landblock_payload()}});
  write_dat(dat_dir / "client_local_English.dat", {});
  // Taken before the baker runs: it must list the archives as they were given to it.
  const std::string portal_digest = sha256_hex_of_file(dat_dir / "client_portal.dat");
  const std::string cell_digest = sha256_hex_of_file(dat_dir / "client_cell_1.dat");
  const std::string local_digest = sha256_hex_of_file(dat_dir / "client_local_English.dat");
  const fs::path out = workspace.path() / "out";
  make_dirs(out, "create out");

  const BakerRun run = run_baker(dat_dir, out);
  const std::string stderr_text = decode_lossy(run.stderr_bytes);
  const std::string stdout_text = decode_lossy(run.stdout_bytes);

  if (run.status != 0) {
    fail("expected exit 0; status=" + exit_status_text(run.status) + " stdout=" + stdout_text +
         " stderr=" + stderr_text);
  }
  const fs::path jsonl = out / JSONL_NAME;
  if (!path_exists(jsonl)) {
    fail("expected JSONL at " + path_text(jsonl) + " (stderr=" + stderr_text + ")");
  }
  const fs::path sidecar_path = out / SIDECAR_NAME;
  if (!path_exists(sidecar_path)) {
    fail("expected sidecar at " + path_text(sidecar_path) + " (stderr=" + stderr_text + ")");
  }
  const std::string sidecar = read_file(sidecar_path, "read sidecar");
  if (!is_valid_utf8(sidecar)) {
    fail("read sidecar: read " + path_text(sidecar_path) + ": stream did not contain valid UTF-8");
  }

  const std::array<std::string, 3> expected_lines = {
      "client_portal.dat\t" + portal_digest,
      "client_cell_1.dat\t" + cell_digest,
      "client_local_English.dat\t" + local_digest,
  };
  for (const std::string& line : expected_lines) {
    if (!contains(sidecar, line)) fail("sidecar missing `" + line + "`; full sidecar:\n" + sidecar);
  }
  if (!contains(sidecar, "region-did\t0x13000000")) {
    fail("assertion failed: sidecar.contains(\"region-did\\t0x13000000\")");
  }
  if (!contains(sidecar, "bake-mode\tzel-compat")) {
    fail("assertion failed: sidecar.contains(\"bake-mode\\tzel-compat\")");
  }
  if (!contains(sidecar, "ridgecast-cli/0.1.0")) {
    fail("assertion failed: sidecar.contains(\"ridgecast-cli/0.1.0\")");
  }
  return std::nullopt;
}

constexpr CaseDescriptor ACCEPTS = {
    "ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes",
    false,
    nullptr,
    ACCEPTS_SOURCE,
    {},
    CaseKind::Integration,
    ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes,
};

constexpr CaseDescriptor REJECTS = {
    "ridgecast_preflight_rejects_modder_allocated_record_id",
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
// what the process's exit status is.
int suite_main(int argc, const char* const* argv) {
  return test_main_static(CASES.data(), CASES.size(), argc, argv);
}

}  // namespace
}  // namespace preflight

int main(int argc, char** argv) { return preflight::suite_main(argc, argv); }
