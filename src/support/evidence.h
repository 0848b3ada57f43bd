// Keeping a case's evidence (what the baker saw and left, what it printed, how to
// run it again) before its workspace is deleted, when the harness asks for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace preflight {

// The note the `command` file ends with, after the command line.
inline constexpr char COMMAND_NOTE[] =
    "# The baker may have changed dat_dir in this run; ridgecast-preflight-fixtures DIR\n"
    "# writes the inputs as the case gave them.\n";

// Called by the release of `workspace` on the case's own thread, before deleting it;
// `failing`: the case is leaving with a failure. When the case's channel
// (case_report.h) holds a keep request that applies (`always`, or a failing case),
// makes DIR/CASE (DIR itself when missing; CASE exclusively) and keeps there:
// - `dat_dir` and `out` of the workspace, moved (renamed), or copied where DIR is on
//   another file system: links as links, regular files byte for byte, directories
//   recursed, other special files skipped and listed;
// - when the baker ran: `stdout` and `stderr`, the bytes it printed, and `command`,
//   its command line with the kept paths, shell-quoted, then COMMAND_NOTE.
// Records what it kept in the channel's `kept`. Nothing inside DIR is followed: every
// step below DIR is relative to a descriptor and refuses links. A keep that fails in
// any way gives the case the notice "evidence not kept: ..." and removes what it had
// made (DIR/CASE when it made it; never DIR); it never fails the case, and never
// changes a verdict or a message.
void keep_evidence(const std::filesystem::path& workspace, bool failing) noexcept;

// Where the current case's failing run keeps `name` (a path below DIR/CASE, such as
// "stdout"), absolute, for a message to point at; empty when the harness asked for no
// keep. A keep that then fails says so in its notice.
std::string kept_path(std::string_view name);

}  // namespace preflight
