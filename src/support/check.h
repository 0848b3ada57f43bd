// The one way a case fails: throw CheckFailure with the message the harness reports.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace preflight {

// Whether a failed case got as far as judging the baker. The reports for machines tell
// them apart: a verdict is the baker's fault, an unjudged case is the run's.
enum class FailureKind {
  Verdict,    // a check of what the baker did failed (fail()'s default)
  NotJudged,  // the case could not get to judging: its set-up, or starting or awaiting
              // the baker, failed (fail_sys()'s default: a system call of the suite's own)
};

// Thrown by every failed check and failed system call of a case; caught by the
// harness on the case's own thread. Destructors release what the case holds on the
// way out, so nothing else is needed to clean up.
// what() is a C string and ends at the first NUL byte, which a baker's output may
// hold; message() has every byte, and is what the harness reports.
struct CheckFailure : std::runtime_error {
  explicit CheckFailure(const std::string& text, FailureKind kind = FailureKind::Verdict)
      : std::runtime_error(text), full(std::make_shared<const std::string>(text)), kind(kind) {}

  const std::string& message() const noexcept { return *full; }

  // Shared, so copying the exception cannot throw.
  std::shared_ptr<const std::string> full;
  FailureKind kind;
};

[[noreturn]] void fail(const std::string& message, FailureKind kind = FailureKind::Verdict);

// "CONTEXT: CALL PATH: DESCRIPTION", DESCRIPTION being the system's message, the
// error number and its symbolic name, e.g.
// "create dat: open /w/dat_dir/client_portal.dat: No such file or directory (os error 2, ENOENT)".
std::string system_error_text(std::string_view context, std::string_view call,
                              std::string_view path, int err);
[[noreturn]] void fail_sys(std::string_view context, std::string_view call, std::string_view path,
                           int err, FailureKind kind = FailureKind::NotJudged);

// "No such file or directory (os error 2, ENOENT)".
std::string describe_errno(int err);

}  // namespace preflight
