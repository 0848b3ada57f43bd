// Texts shown exactly, as quoted string literals.
#pragma once

#include <string>
#include <string_view>

namespace preflight {

// A JSON string literal, quotes included. Failure messages hold whatever the baker
// printed: invalid UTF-8 becomes U+FFFD, and every control byte is escaped.
std::string quoted(std::string_view raw);

}  // namespace preflight
