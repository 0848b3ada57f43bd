// What a built suite was configured for, said at the end of its --help: a copy found
// on a CI runner tells which baker it runs and where it works, and whether that baker
// is usable right now.
#pragma once

#include <filesystem>
#include <string>

namespace preflight {

// "\nBuilt for:\n  baker           PATH (STATE)\n  scratch volume  PATH\n", the paths
// as text (bytes that are not UTF-8 shown as U+FFFD), STATE from baker_state.
std::string build_facts_text(const std::filesystem::path& baker,
                             const std::filesystem::path& scratch_volume);

// Whether the file at `baker` can be started now, links followed: "present and
// executable", "present, but not executable by this user", "present, but not a
// regular file", or "not usable: DESCRIPTION" when its metadata cannot be read.
std::string baker_state(const std::filesystem::path& baker);

}  // namespace preflight
