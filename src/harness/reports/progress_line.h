// The console's progress line: one status line a person watching a terminal sees
// change in place while a long run (--repeat, --check-faults) goes on.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "report.h"

namespace preflight {

// "progress: runs 12 of 40, fault bakes 37 of 120, 1 failed, 1m05s": the parts the run
// has (runs under --repeat, fault bakes under --check-faults), the failures so far and
// the time since the run started, in whole seconds. Only the suite's own numbers: short
// enough to stay on one line of a terminal beside a case's name.
std::string progress_text(const RunProgress& progress);

// The reporter `make_console` makes (a console format), writing to `out` through a
// buffer of this one's, with a progress line drawn on Reporter::progress: "\r", erase
// to the end of the line, what the console had written of its current line so far (the
// name of a case running alone), then progress_text. Before any other event the line is
// taken back to what the console had written of it, so the console's own lines come out
// as they would without it; the last event, run_finished, leaves no trace of it. Only
// for a terminal: the control sequences mean nothing in a log.
Reporter with_progress_line(std::ostream& out, const std::function<Reporter(std::ostream&)>& make_console);

}  // namespace preflight
