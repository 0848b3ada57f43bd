/*
 * Checks the parser on its own, without touching the file system, so paths such as /d need not
 * exist. Accepted command lines are compared field by field with the resulting BakeOptions, and
 * rejected ones by the start of their message.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

// Lets a test write its arguments as a braced list. The vector may go away on return because a
// Command owns its paths, strings and ids.
Command parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLine, TakesTheThreeOptionsInAnyOrder) {
  for (const auto& args :
       {std::vector<std::string_view>{"--dat-dir", "/d", "--landblocks", "0xA9B4", "--out", "/o"},
        std::vector<std::string_view>{"--out", "/o", "--dat-dir", "/d", "--landblocks",
                                      "0xA9B4"}}) {
    const Command command = parse(args);
    const auto* options = std::get_if<BakeOptions>(&command);
    // Stops the test here, since the lines below dereference options.
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->dat_dir, "/d");
    EXPECT_EQ(options->out, "/o");
    EXPECT_EQ(options->landblocks, std::vector<std::uint16_t>{0xA9B4});
  }
}

TEST(CommandLine, ReadsALandblockListInEitherCaseAndKeepsEachOnce) {
  // 0xa9b4 equals the first id and is dropped, while the others keep their order.
  const auto parsed = parse_landblock_list("0xA9B4,0x0102,0xa9b4,0xffff");
  const std::vector<std::uint16_t> expected = {0xA9B4, 0x0102, 0xFFFF};
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(parsed), expected);
}

TEST(CommandLine, HelpAndVersionWinOverTheRest) {
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help"})));
  // The other two options are missing, yet help is returned, because that check comes only after
  // all arguments are read.
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--out", "/o", "--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
}

TEST(CommandLine, SaysWhatIsWrongWithABadCommandLine) {
  // Each message is a prefix of the expected one, so rows after the first landblock error can
  // leave out the repeated explanation.
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } rows[] = {
      {{}, "missing --dat-dir"},
      {{"--dat-dir", "/d", "--landblocks", "0xA9B4"}, "missing --out"},
      {{"--dat-dir", "/d", "--out", "/o"}, "missing --landblocks"},
      {{"--dat-dir", "/d", "--landblocks", "0xA9B4", "--out"}, "--out needs a value"},
      // An empty path is no directory.
      {{"--dat-dir", "", "--landblocks", "0xA9B4", "--out", "/o"}, "--dat-dir needs a value"},
      {{"--out", "/o", "--out", "/p"}, "--out given twice"},
      {{"--dat-dir", "/d", "-x"}, "unknown argument `-x`"},
      // Options are exact: no --name=value form.
      {{"--out=/o"}, "unknown argument `--out=/o`"},
      // Three digits.
      {{"--dat-dir", "/d", "--landblocks", "0xA9B", "--out", "/o"},
       "--landblocks: `0xA9B` is not a landblock id (0x and four hexadecimal digits)"},
      // Five digits: not silently cut to a 16-bit id.
      {{"--dat-dir", "/d", "--landblocks", "0x1A9B4", "--out", "/o"}, "--landblocks: `0x1A9B4`"},
      {{"--dat-dir", "/d", "--landblocks", "A9B4", "--out", "/o"}, "--landblocks: `A9B4`"},
      {{"--dat-dir", "/d", "--landblocks", "0XA9B4", "--out", "/o"}, "--landblocks: `0XA9B4`"},
      {{"--dat-dir", "/d", "--landblocks", "0xA9G4", "--out", "/o"}, "--landblocks: `0xA9G4`"},
      // An empty item after the comma.
      {{"--dat-dir", "/d", "--landblocks", "0xA9B4,", "--out", "/o"}, "--landblocks: ``"},
      {{"--dat-dir", "/d", "--landblocks", "0xA9B4 ,0x0102", "--out", "/o"},
       "--landblocks: `0xA9B4 `"},
  };
  for (const auto& row : rows) {
    const Command command = parse(row.args);
    const auto* usage = std::get_if<UsageError>(&command);
    if (usage == nullptr) {
      // Records the failure and goes on, so the remaining rows are still checked and the null
      // pointer is not used.
      ADD_FAILURE() << "accepted; expected: " << row.message;
      continue;
    }
    EXPECT_EQ(usage->message.substr(0, row.message.size()), row.message);
    // run_standin prints the message on a single line and adds its own ending.
    EXPECT_EQ(usage->message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace preflight
