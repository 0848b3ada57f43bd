// Which of the registered cases a command line selects, and which of them run.
#pragma once

#include <cstddef>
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

}  // namespace preflight
