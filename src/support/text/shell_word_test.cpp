// Each word is handed to bash, which must read back exactly the bytes it stands for.
#include "shell_word.h"

#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"

namespace preflight {
namespace {

// `word` pins the exact spelling, while `arg` is also what bash must print back.
struct WordCase {
  const char* name;
  std::string arg;
  std::string word;  // what shell_word gives
};

// A hex escape in C++ takes every hex digit that follows, so the row with a digit after the bad
// byte splits its literal: "\xff1" would be one escape too large for a char. No row holds a NUL,
// which a process argument cannot carry.
const WordCase WORDS[] = {
    // Left as it is.
    {"absolute path", "/var/tmp/fixtures/dat_dir", "/var/tmp/fixtures/dat_dir"},
    {"option and hex", "--landblocks=0xA9B4", "--landblocks=0xA9B4"},
    // Single quotes.
    {"empty", "", "''"},
    {"space", "/tmp/my fixtures", "'/tmp/my fixtures'"},
    {"single quote", "it's", "'it'\\''s'"},
    {"shell specials", "$HOME;`x`*?&|<>(){}[]!#~\"\\", "'$HOME;`x`*?&|<>(){}[]!#~\"\\'"},
    {"tilde stays literal", "~user", "'~user'"},
    // $'...': what a terminal must not see raw.
    {"newline", "a\nb", "$'a\\x0ab'"},
    {"TAB", "a\tb", "$'a\\x09b'"},
    {"escape sequence", "\x1b[31mred", "$'\\x1b[31mred'"},
    {"not UTF-8, digit after", std::string("a\xff" "1"), "$'a\\xff1'"},
    {"UTF-8 as bytes", "caf\xc3\xa9", "$'caf\\xc3\\xa9'"},
    {"quote and backslash inside", "x'\\\x01", "$'x\\'\\\\\\x01'"},
    {"DEL", "\x7f", "$'\\x7f'"},
};

TEST(ShellWord, BashReadsBackTheBytes) {
  for (const WordCase& c : WORDS) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_word(c.arg), c.word);
    // %s adds no newline and leaves backslashes in its argument alone, so stdout is the word as
    // bash read it and compares directly with c.arg.
    const CapturedRun run =
        run_captured("/bin/bash", {"-c", "printf %s " + shell_word(c.arg)}, "bash");
    EXPECT_EQ(run.status, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, c.arg);
  }
}

TEST(ShellWord, CommandIsOneWordPerArgument) {
  const std::vector<std::string> words = {"/opt/b a/ridgecast", "--out", "", "x y"};
  EXPECT_EQ(shell_command(words), "'/opt/b a/ridgecast' --out '' 'x y'");
  // printf repeats its format for each argument, so the brackets show where bash split the line; a
  // lost empty word would leave three pairs instead of four.
  const CapturedRun run =
      run_captured("/bin/bash", {"-c", "printf '<%s>' " + shell_command(words)}, "bash");
  EXPECT_EQ(run.stdout_bytes, "</opt/b a/ridgecast><--out><><x y>");
}

}  // namespace
}  // namespace preflight
