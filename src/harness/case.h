// What the harness knows of a case: a constant descriptor and a function to call.
#pragma once

#include <optional>
#include <string>

namespace preflight {

// Where a case's name stands in the source; used only in reports.
struct SourceSpan {
  const char* file;
  unsigned start_line;
  unsigned start_col;
  unsigned end_line;
  unsigned end_col;
};

// Whether a case passes by failing; with YesWithText its failure message must
// contain `text`.
struct ExpectedFailure {
  enum Kind { No, Yes, YesWithText } kind = No;
  const char* text = nullptr;
};

enum class CaseKind { Unit, Integration, Doc, Unknown };

// nullopt: the case passed; otherwise its failure text. A case may also fail by
// throwing (CheckFailure or anything else); the harness catches it on the case's thread.
using CaseOutcome = std::optional<std::string>;

struct CaseDescriptor {
  const char* name;
  bool ignored;
  const char* ignore_reason;  // null: no reason given
  SourceSpan source;
  ExpectedFailure expected_failure;
  CaseKind kind;
  CaseOutcome (*run)();
};

}  // namespace preflight
