// Arguments as one word of a shell command line, to paste into a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace preflight {

// `arg` as one word that bash reads back as exactly these bytes:
// - as it is when every byte is a letter, a digit or one of _@%+=:,./- (and it is not empty);
// - in single quotes when every byte is printable ASCII (a ' becomes '\'');
// - otherwise in bash's $'...' form, printable ASCII as it is (\ and ' escaped) and
//   every other byte as \xHH, so a path that is not UTF-8 or holds a control
//   character survives the paste and shows nothing the terminal would interpret.
std::string shell_word(std::string_view arg);

// The words joined by single spaces.
std::string shell_command(const std::vector<std::string>& words);

}  // namespace preflight
