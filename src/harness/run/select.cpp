#include "select.h"

#include <string_view>

namespace preflight {

namespace {

bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& filters, bool exact) {
  for (const auto& filter : filters) {
    if (matches(name, filter, exact)) return true;
  }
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
    selection.cases.push_back({&desc, desc.ignored && options.ignored == IgnoredCases::Report});
  }
  selection.filtered_out = count - selection.cases.size();
  return selection;
}

}  // namespace preflight
