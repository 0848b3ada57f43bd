// What a built suite was configured for, and what a run finds at its start: the
// baker it judges (which file, by its digest) and where the cases' workspaces go.
// --help ends with the configuration, so a copy found on a CI runner tells which baker
// it runs and where it works; every report of a run names the baker it judged.
#pragma once

#include <cstdint>
#include <string>

#include "program_file.h"

namespace preflight {

// Paths are strings here, not std::filesystem::path, whose header would bring
// std::quoted into the lookup of every report that includes this one.

// The configuration compiled into a suite (preflight_config.h).
struct BuildConfig {
  std::string version;
  std::string baker_path;
  bool baker_is_standin = false;  // this project's stand-in, not a build of the real baker
  std::string scratch_volume;
  // The keeper each baker run starts under (spawn_child.h); empty for a program that
  // runs no baker.
  std::string keeper_path;
};

// The baker as one run judged it, read once at the start of the run: its file's
// SHA-256 and size, through links, as exec reaches it.
struct BakerIdentity {
  std::string path;  // as text: bytes that are not UTF-8 shown as U+FFFD
  bool standin = false;
  std::string sha256;  // empty when the file could not be read
  std::uint64_t size = 0;
  // Why the file could not be read ("baker: open PATH: DESCRIPTION", "baker: PATH is
  // not a regular file"); empty when it was.
  std::string error;
  // Where the path's links lead, as text, when they lead elsewhere (the reports write
  // "PATH -> TARGET"); empty for a path without links.
  std::string target;
};

// Reads the whole of `file` (config.baker_path as the run opened it) from its
// descriptor, without moving its offset; a FIFO put at the path is named, never read.
BakerIdentity identify_baker(const BuildConfig& config, const ProgramFile& file);

// Where the cases' workspaces go, as a run sees it at its start.
struct WorkspacePlace {
  std::string dir;  // the scratch base, or the system's temporary directory
  // Empty on the scratch volume; else why not, after "the scratch volume VOLUME ":
  // "is missing", "is not trusted: ...", "is not writable for this user: ...".
  std::string fallback_reason;
  std::string scratch_volume;
};
WorkspacePlace workspace_place(const std::string& scratch_volume);

// "\nBuilt for:\n  baker           PATH (STATE)\n  scratch volume  PATH (STATE)\n", then,
// for a program that runs bakers, "  keeper          PATH (STATE)\n"; the paths as text
// (bytes that are not UTF-8 shown as U+FFFD), the baker's and the keeper's STATE from
// baker_state, the volume's from volume_state.
std::string build_facts_text(const BuildConfig& config);

// Whether the file at `baker` can be started now, links followed: "present and
// executable", "present, but not executable by this user", "present, but not a
// regular file", or "not usable: DESCRIPTION" when its metadata cannot be read.
std::string baker_state(const std::string& baker);

// Whether the cases would work on the volume now: "present; workspaces go to BASE",
// or "FALLBACK REASON; workspaces go to the system's temporary directory", e.g.
// "missing; workspaces go to the system's temporary directory".
std::string volume_state(const std::string& scratch_volume);

}  // namespace preflight
