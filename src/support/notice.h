// What a case tells the person beside its verdict, such as a baker's helpers that had
// to be stopped. A notice never changes the verdict.
#pragma once

#include <string>
#include <vector>

namespace preflight {

// Adds `text` (one line, no line feed) to the notices of the case running on this
// thread; outside a case it is dropped.
void case_notice(std::string text);

// Collects the notices of the current thread into `sink` while it lives. The runner
// makes one on each case's thread.
struct CaseNoticeScope {
  explicit CaseNoticeScope(std::vector<std::string>& sink);
  ~CaseNoticeScope();
  CaseNoticeScope(const CaseNoticeScope&) = delete;
  CaseNoticeScope& operator=(const CaseNoticeScope&) = delete;

  std::vector<std::string>* previous;
};

}  // namespace preflight
