// The paths the reports of a run go to (--junit, --summary), checked and prepared before
// any case runs: a report that could not be written, or that would lose another, costs
// nothing then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace preflight {

// Why the reports' paths cannot stand together, as the text after "error: ", or
// nothing: --junit and --summary naming one file (the path itself, or the file both
// lead to; the later report would replace or lose the other), or either inside the
// --artifacts folder (`artifacts`), which the cases' evidence fills and CI uploads. A
// path that leads to a character device, a FIFO or the suite's own standard output or
// error is a stream each report is written into in turn, and shares it with any.
std::optional<std::string> report_paths_conflict(const std::optional<std::string>& junit,
                                                 const std::optional<std::string>& summary,
                                                 const std::optional<std::string>& artifacts);

// Makes the directories that are missing above `path` (a report's path), each 0777
// less the umask, as --artifacts makes its folder: through links the user put on the
// way. A parent that exists, whatever it is, is left to the report's open to judge.
// Throws CheckFailure "CONTEXT: mkdir DIR: DESCRIPTION".
void make_report_parents(std::string_view context, const std::string& path);

}  // namespace preflight
