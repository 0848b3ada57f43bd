// Output files that appear in their directory all together, or not at all.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace preflight {

// Each file is written under a hidden temporary name in the output directory and
// synced; commit_outputs renames them into place in the order they were staged.
// Until the commit has succeeded, destroying the set removes every temporary and
// every file this run has already renamed into place, so a failed run leaves
// nothing of its own behind (a file it replaced stays replaced).
struct StagedOutputs {
  struct Staged {
    std::string temp;
    std::string name;
  };

  std::string dir_path;
  UniqueFd dir;
  std::vector<Staged> staged;
  std::vector<std::string> placed;
  bool committed = false;

  // Opens `out`, which must be an existing directory; throws CheckFailure
  // "write output: open OUT: ..." otherwise.
  explicit StagedOutputs(const std::filesystem::path& out);
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
};

// Writes `content` to a new temporary file in the directory and syncs it.
void stage_output(StagedOutputs& outputs, std::string_view name, std::string_view content);

// Renames every staged file into place, in order, then syncs the directory.
void commit_outputs(StagedOutputs& outputs);

}  // namespace preflight
