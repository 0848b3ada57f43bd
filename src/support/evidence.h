// Keeping a case's evidence (what the baker saw and left, what it printed, how to
// run it again) before its workspace is deleted, when the harness asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace preflight {

// The note the `command` script carries, after its header.
inline constexpr char COMMAND_NOTE[] =
    "# The baker may have changed dat_dir in this run; ridgecast-preflight-fixtures DIR\n"
    "# writes the inputs as the case gave them.\n";

// How long a keep may take once the case was stopped (its time limit, or the run
// interrupted) before it began: long enough for what an honest baker leaves, short
// enough that the run still ends at once for a person waiting on Ctrl-C.
inline constexpr std::chrono::seconds KEEP_TIME_AFTER_STOP{2};

// Called by the release of `workspace` on the case's own thread, before deleting it;
// `failing`: the case is leaving with a failure. When the case's channel
// (case_report.h) holds a keep request that applies (`always`, or a failing case),
// makes DIR/CASE (DIR itself and the levels above it when missing) and keeps there:
// - when the baker ran: `stdout` and `stderr`, the bytes it printed, each whole up to
//   half of the request's max_bytes, else its first and last parts with
//   left_out_note's line between them (kept_span, capture.h); and `command` (0755), a
//   shell script that runs the baker again as the case ran it on a fresh copy of the
//   kept dat_dir and an empty out in a new temporary directory, which it names on
//   stderr, and ends by saying there how the baker ended ("command: the baker ended:
//   exit 1"), exiting with its status; it works wherever the folder has been moved,
//   and changes nothing in it.
// - `dat_dir` and `out` of the workspace, copied, whatever file system DIR is on, so
//   that the kept tree holds only directories (0755) and regular files (0644), both
//   less the umask, whatever modes the baker left: regular files byte for byte with
//   their holes kept as holes, up to what the streams left of max_bytes, counted by
//   their whole sizes (an archiver reads a hole as zeros; what would go past it is
//   listed in `over_cap`); links recorded with their targets in `links`, never kept;
//   FIFOs, sockets, devices and mount points of any kind (a bind mount of the same file
//   system included) listed in `skipped`. Closed directories and files of ours are
//   opened up as the workspace deletion opens them; nothing is followed, no mount point
//   is entered, and any depth takes a few descriptors. Time and memory grow with the
//   entries kept: no entry's path is built but for a list with room for it (each list
//   holds at most KEPT_LIST_MAX_BYTES, and counts what it left out in `not_listed`) or
//   for a message (bounded, shown_path).
// Everything is made in a hidden directory beside DIR/CASE and renamed into place
// once whole, so no half-made DIR/CASE is ever seen. DIR/CASE kept by an earlier run
// (a directory with a regular file `result.json` or `command` in it) is replaced;
// anything else in the way is left alone, and nothing is kept. Copying stops between
// entries when the run stops the case (case_cancel_fd()), after KEEP_TIME_AFTER_STOP
// when the case was stopped before, and past the request's max_entries (a directory
// holding more is refused as soon as the one past it is read).
// A copy of dat_dir or out that fails leaves that directory out with the notice
// "evidence kept without NAME: ..."; `stdout`, `stderr` and `command` are still kept.
// Any other failure gives the notice "evidence not kept: ..." and removes what it had
// made (never DIR). Records what it kept in the channel's `kept`. It never fails the
// case, and never changes a verdict or a message.
void keep_evidence(const std::filesystem::path& workspace, bool failing) noexcept;

// Where the current case's failing run keeps `name` (a path below DIR/CASE, such as
// "stdout"), absolute, for a message to point at; empty when the harness asked for no
// keep. A keep that then fails says so in its notice.
std::string kept_path(std::string_view name);

}  // namespace preflight
