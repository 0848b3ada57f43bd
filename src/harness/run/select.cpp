/*
 * Picks the cases a run takes from the registry and words the reason when none is left. Both
 * functions only read the registry and the options. The text names the narrowing options without
 * selecting again, so a new criterion in one function needs its counterpart in the other.
 */
#include "select.h"

#include <string_view>

namespace preflight {

namespace {

bool matches(std::string_view name, std::string_view filter, bool exact) {
  // An empty filter is found at position 0 of any name, so it matches every case unless `exact` is
  // set.
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& filters, bool exact) {
  for (const auto& filter : filters) {
    if (matches(name, filter, exact)) return true;
  }
  // An empty list matches nothing: right for skips, but select_cases must test for absent filters
  // itself.
  return false;
}

}  // namespace

Selection select_cases(const CaseDescriptor* const* cases, std::size_t count,
                       const Options& options) {
  Selection selection;
  for (std::size_t i = 0; i < count; ++i) {
    const CaseDescriptor& desc = *cases[i];
    const bool chosen =
        (options.filters.empty() || matches_any(desc.name, options.filters, options.exact)) &&
        !matches_any(desc.name, options.skip, options.exact) &&
        (options.ignored != IgnoredCases::RunOnly || desc.ignored);
    if (!chosen) continue;
    // Keeps the descriptor's address, so the descriptors must outlive the Selection.
    selection.cases.push_back({&desc, desc.ignored && options.ignored == IgnoredCases::Report});
  }
  selection.filtered_out = count - selection.cases.size();
  return selection;
}

std::string empty_selection_text(const CaseDescriptor* const* cases, std::size_t count,
                                 const Options& options) {
  const auto quoted_list = [](const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Words a, b, c give 'a', 'b' or 'c'; testing i == 0 first keeps a single word free of " or
      // ".
      text += (i == 0 ? "'" : i + 1 == words.size() ? " or '" : ", '") + words[i] + "'";
    }
    return text;
  };
  std::vector<std::string> parts;
  if (!options.filters.empty()) {
    parts.push_back((options.filters.size() == 1 ? "the filter " : "the filters ") +
                    quoted_list(options.filters) +
                    (options.exact ? " (whole names, --exact)" : " (parts of names)"));
  }
  for (const auto& skip : options.skip) parts.push_back("--skip '" + skip + "'");
  if (options.ignored == IgnoredCases::RunOnly) parts.push_back("--ignored (only ignored cases)");
  std::string text = "no case selected";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " by: " : "; ") + parts[i];
  text += count == 0 ? "\nno case is registered\n" : "\nthe cases are:\n";
  for (std::size_t i = 0; i < count; ++i) text += "    " + std::string(cases[i]->name) + "\n";
  return text;
}

}  // namespace preflight
