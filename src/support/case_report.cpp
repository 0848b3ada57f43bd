#include "case_report.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread reports only its own case.
thread_local CaseReport* current = nullptr;
}  // namespace

CaseReport* current_case_report() { return current; }

bool keep_claim_open(const KeepClaim& claim, bool failing) {
  return failing ? !claim.failed : claim.run == 0;
}

void case_notice(std::string text) {
  if (current != nullptr) current->notices.push_back(std::move(text));
}

void case_concern(std::string text) {
  if (current == nullptr) return;
  current->concerns.push_back(current->notices.size());
  current->notices.push_back(std::move(text));
}

CaseReportScope::CaseReportScope(CaseReport& report) : previous(current) { current = &report; }

CaseReportScope::~CaseReportScope() { current = previous; }

}  // namespace preflight
