#include "select.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

CaseOutcome pass() { return std::nullopt; }

constexpr CaseDescriptor make(const char* name, bool ignored) {
  return {name, ignored, nullptr, {"select_test.cpp", 1, 1, 1, 1}, {}, CaseKind::Unit, pass};
}

constexpr CaseDescriptor ALPHA_ONE = make("alpha_one", false);
constexpr CaseDescriptor ALPHA_TWO = make("alpha_two", false);
constexpr CaseDescriptor BETA = make("beta", false);
constexpr CaseDescriptor SLOW = make("alpha_slow", true);
const CaseDescriptor* const REGISTRY[] = {&ALPHA_ONE, &ALPHA_TWO, &BETA, &SLOW};

// "name" for a case that runs, "name(ignored)" for one reported as ignored.
std::string describe(const Selection& selection) {
  std::string text;
  for (const auto& selected : selection.cases) {
    if (!text.empty()) text += ' ';
    text += selected.desc->name;
    if (selected.ignored) text += "(ignored)";
  }
  return text;
}

TEST(Selection, FiltersSkipsAndIgnoredCasesInRegistryOrder) {
  struct Row {
    std::vector<std::string> filters;
    std::vector<std::string> skip;
    bool exact;
    IgnoredCases ignored;
    const char* selected;
    std::size_t filtered_out;
  };
  const auto report = IgnoredCases::Report;
  const Row rows[] = {
      // No filter: everything, the ignored case reported but not run.
      {{}, {}, false, report, "alpha_one alpha_two beta alpha_slow(ignored)", 0},
      // Substrings; any filter selects; order is the registry's, not the filters'.
      {{"beta", "one"}, {}, false, report, "alpha_one beta", 2},
      {{"alpha"}, {}, false, report, "alpha_one alpha_two alpha_slow(ignored)", 1},
      {{"nothing"}, {}, false, report, "", 4},
      // --exact: whole names only.
      {{"alpha"}, {}, true, report, "", 4},
      {{"alpha_two"}, {}, true, report, "alpha_two", 3},
      // --skip drops by substring, or by whole name with --exact.
      {{}, {"alpha"}, false, report, "beta", 3},
      {{"alpha"}, {"two", "slow"}, false, report, "alpha_one", 3},
      {{}, {"alpha"}, true, report, "alpha_one alpha_two beta alpha_slow(ignored)", 0},
      // --ignored runs only the ignored ones; --include-ignored runs all.
      {{}, {}, false, IgnoredCases::RunOnly, "alpha_slow", 3},
      {{"beta"}, {}, false, IgnoredCases::RunOnly, "", 4},
      {{}, {}, false, IgnoredCases::RunToo, "alpha_one alpha_two beta alpha_slow", 0},
  };
  for (const auto& row : rows) {
    Options options;
    options.filters = row.filters;
    options.skip = row.skip;
    options.exact = row.exact;
    options.ignored = row.ignored;
    const Selection selection = select_cases(REGISTRY, std::size(REGISTRY), options);
    EXPECT_EQ(describe(selection), row.selected) << row.selected;
    EXPECT_EQ(selection.filtered_out, row.filtered_out) << row.selected;
  }
}

}  // namespace
}  // namespace preflight
