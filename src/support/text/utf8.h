// UTF-8 as the cases need it: captured output shown lossily, the sidecar read strictly.
#pragma once

#include <string>
#include <string_view>

namespace preflight {

// Each maximal invalid subpart (the longest prefix of a well-formed sequence, or one
// bad byte) becomes one U+FFFD; everything valid is copied unchanged.
std::string decode_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace preflight
