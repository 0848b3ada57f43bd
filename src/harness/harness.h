// The harness's entry: parse its command line, run the selected cases, report.
#pragma once

#include <cstddef>

#include "build_facts.h"
#include "case.h"

namespace preflight {

// Exit status for the process: 0 when every case that ran passed (or the command
// line asked only for help, the version or a listing), 101 when a case failed, no case
// was selected (a run that judges nothing is no pass), the command line was rejected
// or a report was lost, 128 + N when signal N interrupted the run.
// Settles the process state first (startup.h): call it from main, before any thread.
// `config` is what the suite was built for: --help ends with it, --version prints its
// version, and a run names the baker it judges (read once, for its digest) and where
// the workspaces go, in every report. Null (a harness's own tests): none of that.
int test_main_static(const CaseDescriptor* const* cases, std::size_t count, int argc,
                     const char* const* argv, const BuildConfig* config = nullptr);

}  // namespace preflight
