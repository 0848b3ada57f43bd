#include "notice.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread collects only its own notices.
thread_local std::vector<std::string>* current_sink = nullptr;
}  // namespace

void case_notice(std::string text) {
  if (current_sink != nullptr) current_sink->push_back(std::move(text));
}

CaseNoticeScope::CaseNoticeScope(std::vector<std::string>& sink) : previous(current_sink) {
  current_sink = &sink;
}

CaseNoticeScope::~CaseNoticeScope() { current_sink = previous; }

}  // namespace preflight
