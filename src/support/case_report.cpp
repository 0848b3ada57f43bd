#include "case_report.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread reports only its own case.
thread_local CaseReport* current = nullptr;
}  // namespace

CaseReport* current_case_report() { return current; }

void case_notice(std::string text) {
  if (current != nullptr) current->notices.push_back(std::move(text));
}

CaseReportScope::CaseReportScope(CaseReport& report) : previous(current) { current = &report; }

CaseReportScope::~CaseReportScope() { current = previous; }

}  // namespace preflight
