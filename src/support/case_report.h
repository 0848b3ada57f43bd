// What a case tells the harness beside its verdict, through one channel per case
// thread: notices for the person (a baker's helpers that had to be stopped), what
// its baker used, and, when the harness asks for it, the evidence kept of the case.
// Support fills it; the harness sets it up and reads it. Nothing in it changes a
// verdict.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "program_file.h"
#include "sandbox.h"
#include "unique_fd.h"

namespace preflight {

// What a baker run cost, from the kernel's accounting of the reaped child, which
// counts the baker's own descendants that were reaped before it.
struct BakerUse {
  double user_time = 0;    // CPU seconds
  double system_time = 0;  // CPU seconds
  // The peak resident memory of the largest single process among them, in bytes:
  // not a sum over the processes.
  std::uint64_t max_rss = 0;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  int status = 0;  // the raw wait status: how the baker ended
};

// The default of KeepRequest::max_bytes: an honest baker's run for one landblock
// leaves kilobytes, so this keeps any such run whole while a runaway one cannot fill
// the disk or the CI server's artifact store.
inline constexpr std::uint64_t KEEP_MAX_BYTES = std::uint64_t{256} << 20;

// The most entries (files, directories, links, anything) of dat_dir and out a keep
// walks through: a baker that leaves millions of empty files would otherwise hold the
// case in its destructor for as long as copying them takes.
inline constexpr std::uint64_t KEEP_MAX_ENTRIES = 100'000;

// Which run of a case repeated by the harness keeps its evidence in DIR/CASE, shared
// by all its runs: the first failed run, not one copy per run. With `always`, the first
// run to end keeps its evidence until a run fails, whose evidence then replaces it.
struct KeepClaim {
  std::mutex mutex;  // held through a whole keep, and while the harness reads `run`
  std::size_t run = 0;   // the run whose evidence is in DIR/CASE; 0: none yet
  bool failed = false;   // that run failed
};

// The harness's request to keep a case's evidence in DIR/CASE.
struct KeepRequest {
  std::string dir;  // DIR as given; it may be relative, or a link
  std::string case_name;
  bool always = false;  // false: only when the case fails
  // The most bytes kept per case. The baker's streams come first, each at most half of
  // it (a longer one keeps its first and last parts: capture.h's kept_span); the files
  // of dat_dir and out share what the streams left, by their whole sizes (an uploader
  // reads holes as zeros); a file that would go past it is not kept, and listed in
  // KeptEvidence::over_cap.
  std::uint64_t max_bytes = KEEP_MAX_BYTES;
  // Set when the case runs several times: its runs share the claim, and `run` is this
  // one's number from 1. Null: this run keeps whenever the request applies.
  std::shared_ptr<KeepClaim> claim{};
  std::size_t run = 0;
  std::uint64_t max_entries = KEEP_MAX_ENTRIES;  // of dat_dir and out together
  // Called with the count of entries reached so far (1 for the first) before each entry
  // of dat_dir and out is kept: tests stop the run there, at a point they choose.
  std::function<void(std::uint64_t entries)> before_entry = nullptr;
};

// Whether a run that ends `failing` may keep its evidence under `claim` (whose mutex
// the caller holds): a failing run while no failed run's evidence is kept, a passing
// one (with `always`) while nothing is.
bool keep_claim_open(const KeepClaim& claim, bool failing);

// The baker's run as a keep needs it, recorded only when a keep is requested, also
// for a run that was cancelled (its status is then the kill's).
struct BakerCall {
  std::string program;
  std::vector<std::string> arguments;  // after the program
  int status = 0;                      // the raw wait status
  // Shared with the run's own captures: a spilled stream is not copied.
  Capture stdout_bytes;
  Capture stderr_bytes;
};

// One entry below DIR/CASE, path relative to it. Paths are strings here, not
// std::filesystem::path, whose header brings std::quoted into every report's lookup.
struct KeptFile {
  std::string path;
  std::uint64_t size = 0;  // a link's size is the length of its target
  bool link = false;  // never set by a keep, which records links in KeptEvidence::links
  // A baker's stream kept by its first and last parts: the bytes left out between them
  // (a line in the file says how many); 0 for a file kept whole.
  std::uint64_t left_out = 0;
  // The permission bits (07777) the file had in the workspace, for one copied from there
  // (a mode the baker set is evidence too); absent for the suite's own files.
  std::optional<std::uint32_t> mode{};
  // The permission bits of the kept copy (KEPT_FILE_MODE less the umask, or the
  // command's); 0 for a file not kept (over the cap).
  std::uint32_t kept_mode = 0;
};

// A link of the workspace, recorded instead of kept: a link kept live would hand an
// uploader whatever it points at.
struct KeptLink {
  std::string path;  // relative to DIR/CASE, as it would have been
  std::string target;
};

// The most bytes of paths (and link targets) each list of KeptEvidence holds: a tree
// thousands of levels deep would otherwise list megabytes per entry. Entries past it
// are counted in KeptEvidence::not_listed instead; the suite's own files always are.
inline constexpr std::size_t KEPT_LIST_MAX_BYTES = std::size_t{256} << 10;

// How many entries each list of KeptEvidence left out for KEPT_LIST_MAX_BYTES.
struct NotListed {
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
  std::uint64_t links = 0;
  std::uint64_t over_cap = 0;
};

// What was kept, for the harness to add the verdict and name the files.
struct KeptEvidence {
  std::string dir;  // DIR/CASE, absolute
  UniqueFd dir_fd;            // DIR/CASE, opened as made, so nothing is looked up by path again
  std::vector<KeptFile> files;  // regular files only
  // Entries of the workspace that were not kept (a FIFO, socket or device, or a mount
  // point), relative to DIR/CASE as they would have been.
  std::vector<std::string> skipped;
  std::vector<KeptLink> links;
  std::vector<KeptFile> over_cap;  // files past KeepRequest::max_bytes, with their sizes
  NotListed not_listed;
};

// How far a case's fault check has got, for the console's progress line: written by
// the case's thread, read by the runner's while the case runs.
struct FaultProgress {
  std::atomic<std::uint64_t> planned{0};  // bakes with a fault the check will run
  std::atomic<std::uint64_t> done{0};     // of those, the ones that have ended
};

struct CaseReport {
  // One line each, no line feed.
  std::vector<std::string> notices;
  // Those of `notices` that question a pass (a crash after a correct refusal, a check
  // that ran with less than it was asked for), by their index there: the reports show
  // them where a passing run is looked at, not only beside a failure.
  std::vector<std::size_t> concerns;
  // The baker's path, set before it starts, so a baker that cannot be started is named too.
  std::string baker_path;
  // Absent when no baker ran (the case failed before the spawn, or the baker could
  // not be started or awaited); present for a baker stopped by a cancel.
  std::optional<BakerUse> baker;
  std::optional<KeepRequest> keep;
  std::optional<BakerCall> baker_call;  // only with `keep`
  std::optional<KeptEvidence> kept;
  // How many processes the case's baker runs left running, which were stopped.
  std::size_t stopped_processes = 0;
  // The harness asks the acceptance case to bake a second time under varied
  // conditions and compare the outputs (--check-reproducible).
  bool check_reproducible = false;
  // The harness asks both cases to bake again once per fault point and judge what each
  // leaves (--check-faults, check_faults.h), at most `fault_points` of each kind.
  bool check_faults = false;
  std::size_t fault_points = 0;
  // Set by the runner: where the fault check counts its bakes as it goes. Null: counted
  // nowhere.
  FaultProgress* fault_progress = nullptr;
  // Set by the runner under --hermetic: each baker run of the case runs in a sandbox of
  // these settings (sandbox.h). Null: plain runs.
  const SandboxSettings* sandbox = nullptr;
  // Set by the runner: the baker's file as the run opened it once, which every bake
  // of the case starts from when it runs that path (program_file.h). Null: each bake
  // opens the file itself.
  const ProgramFile* baker_file = nullptr;
  // The signs of a wall (WALL_SIGNS) a sandboxed baker printed, each once.
  std::vector<const WallSign*> walls_met;
  // The workspace directories the case took (scratch_root_in), in order: the reports
  // name paths in them as the case sees them.
  std::vector<std::string> workspaces;
  // Variables no baker of the case is given, whatever environment it would start with
  // (the runner's file commands under --ci github).
  std::vector<std::string> withheld_variables;
};

// The channel of the case running on this thread, or null outside a case.
CaseReport* current_case_report();

// Adds `text` (one line, no line feed) to the notices of the case running on this
// thread; outside a case it is dropped.
void case_notice(std::string text);

// Adds `text` to the notices of the case running on this thread as one that questions
// its pass (CaseReport::concerns); outside a case it is dropped.
void case_concern(std::string text);

// Makes `report` the channel of the current thread while it lives. The runner makes
// one on each case's thread.
struct CaseReportScope {
  explicit CaseReportScope(CaseReport& report);
  ~CaseReportScope();
  CaseReportScope(const CaseReportScope&) = delete;
  CaseReportScope& operator=(const CaseReportScope&) = delete;

  CaseReport* previous;
};

}  // namespace preflight
