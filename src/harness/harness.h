// The harness's entry: parse its command line, run the selected cases, report.
#pragma once

#include <cstddef>
#include <string_view>

#include "case.h"

namespace preflight {

// Exit status for the process: 0 when every case that ran passed (or the command
// line asked only for help or a listing), 101 when a case failed, the command
// line was rejected or a report was lost, 128 + N when signal N interrupted the run.
// Settles the process state first (startup.h): call it from main, before any thread.
// `help_epilogue` is printed after the usage text of --help: the suite says there
// what it was built for.
int test_main_static(const CaseDescriptor* const* cases, std::size_t count, int argc,
                     const char* const* argv, std::string_view help_epilogue = {});

}  // namespace preflight
