// The one way a case fails: throw CheckFailure with the message the harness reports.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace preflight {

// Thrown by every failed check and failed system call of a case; caught by the
// harness on the case's own thread. Destructors release what the case holds on the
// way out, so nothing else is needed to clean up.
// what() is a C string and ends at the first NUL byte, which a baker's output may
// hold; message() has every byte, and is what the harness reports.
struct CheckFailure : std::runtime_error {
  explicit CheckFailure(const std::string& text)
      : std::runtime_error(text), full(std::make_shared<const std::string>(text)) {}

  const std::string& message() const noexcept { return *full; }

  // Shared, so copying the exception cannot throw.
  std::shared_ptr<const std::string> full;
};

[[noreturn]] void fail(const std::string& message);

// "CONTEXT: CALL PATH: DESCRIPTION", DESCRIPTION being the system's message, the
// error number and its symbolic name, e.g.
// "create dat: open /w/dat_dir/client_portal.dat: No such file or directory (os error 2, ENOENT)".
std::string system_error_text(std::string_view context, std::string_view call,
                              std::string_view path, int err);
[[noreturn]] void fail_sys(std::string_view context, std::string_view call, std::string_view path,
                           int err);

// "No such file or directory (os error 2, ENOENT)".
std::string describe_errno(int err);

}  // namespace preflight
