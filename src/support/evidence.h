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

// The most entries (files, directories, links, anything) of dat_dir and out a keep
// walks through: a baker that leaves millions of empty files would otherwise hold the
// case in its destructor for as long as copying them takes.
inline constexpr std::uint64_t KEEP_MAX_ENTRIES = 100'000;

// How long a keep may take once the case was stopped (its time limit, or the run
// interrupted) before it began: long enough for what an honest baker leaves, short
// enough that the run still ends at once for a person waiting on Ctrl-C.
inline constexpr std::chrono::seconds KEEP_TIME_AFTER_STOP{2};

// Called by the release of `workspace` on the case's own thread, before deleting it;
// `failing`: the case is leaving with a failure. When the case's channel
// (case_report.h) holds a keep request that applies (`always`, or a failing case),
// makes DIR/CASE (DIR itself when missing) and keeps there:
// - `dat_dir` and `out` of the workspace, copied, whatever file system DIR is on, so
//   that the kept tree holds only directories (0755) and regular files (0644), both
//   less the umask, whatever modes the baker left: regular files byte for byte with
//   their holes kept as holes, up to the request's max_bytes in all, counted by their
//   whole sizes (an archiver reads a hole as zeros; what would go past it is listed in
//   `over_cap`); links recorded with their targets in `links`,
//   never kept; FIFOs, sockets, devices and mount points listed in `skipped`. Closed
//   directories and files of ours are opened up as the workspace deletion opens them;
//   nothing is followed, no other file system is entered, and any depth takes a few
//   descriptors.
// - when the baker ran: `stdout` and `stderr`, the bytes it printed, and `command`
//   (0755), a shell script that runs the baker again as the case ran it on a fresh
//   copy of the kept dat_dir and an empty out in a new temporary directory, which it
//   names on stderr, and ends by saying there how the baker ended ("command: the baker
//   ended: exit 1"), exiting with its status; it works wherever the folder has been
//   moved, and changes nothing in it.
// Everything is made in a hidden directory beside DIR/CASE and renamed into place
// once whole, so no half-made DIR/CASE is ever seen. DIR/CASE kept by an earlier run
// (a directory with `result.json` or `command` in it) is replaced; anything else in
// the way is left alone, and nothing is kept. Copying stops between entries when the
// run stops the case (case_cancel_fd()), after KEEP_TIME_AFTER_STOP when the case was
// stopped before, and past KEEP_MAX_ENTRIES.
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
