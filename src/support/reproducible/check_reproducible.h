// The reproducibility check of the acceptance case (--check-reproducible): the bake
// again under varied conditions, its out/ compared with the first bake's, and when they
// differ, what each difference follows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "case_fixtures.h"
#include "second_bake.h"
#include "workspace.h"

namespace preflight {

// The acceptance case's own bake, as the check starts from it.
struct FirstBake {
  const std::filesystem::path& out;
  const std::vector<CaseArchive>& archives;  // as the case wrote them to its dat_dir
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

// Nothing unless the harness asked for the check. Otherwise bakes `first.archives` with
// `baker` again in `second`, set up in a new workspace of `new_workspace`, under every
// variation the machine allows (varied_conditions.h; the clock moved where it can be,
// else in a later second than the first bake ended), and requires the same out/
// (tree_compare.h). Fails the case with every differing path, what each follows
// (search_causes, in one more workspace), what was varied and what could not be;
// passes with a notice of what was varied, and one that questions the pass when a
// variation could not be applied or a bound of the comparison was reached.
void check_reproducible(const std::string& baker, const FirstBake& first,
                        const std::function<TempDirOrPath()>& new_workspace, SecondBake& second);

}  // namespace preflight
