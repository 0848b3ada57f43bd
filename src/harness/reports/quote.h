// Texts shown exactly, as quoted string literals.
#pragma once

#include <string>
#include <string_view>

namespace preflight {

// A JSON string literal, quotes included. Failure messages hold whatever the baker
// printed: invalid UTF-8 becomes U+FFFD, and every control byte is escaped, as is the
// first '#' of each "##[" ("\u0023#["), so that no line the JSON report puts on a CI log
// holds a workflow command (github_inert, report.h).
std::string quoted(std::string_view raw);

}  // namespace preflight
