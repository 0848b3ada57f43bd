// Which of the registered cases a command line selects, and which of them run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "case.h"
#include "cli.h"

namespace preflight {

struct SelectedCase {
  const CaseDescriptor* desc;
  // Reported as ignored and not run. The descriptor's flag, unless --ignored or
  // --include-ignored asked for ignored cases to run.
  bool ignored;
};

struct Selection {
  std::vector<SelectedCase> cases;  // registry order
  std::size_t filtered_out = 0;     // registered but not selected
};

Selection select_cases(const CaseDescriptor* const* cases, std::size_t count,
                       const Options& options);

// Why a command line selected nothing, for a run that then judges nothing and so is no
// pass: "no case selected by: the filter 'x' (whole names, --exact); --skip 'y';
// --ignored (only ignored cases)\nthe cases are:\n    NAME\n...", a line per
// registered case, every line ending in a line feed.
std::string empty_selection_text(const CaseDescriptor* const* cases, std::size_t count,
                                 const Options& options);

}  // namespace preflight
