// The one way a case fails: throw CheckFailure with the message the harness reports.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace preflight {

// Thrown by every failed check and failed system call of a case; caught by the
// harness on the case's own thread. Destructors release what the case holds on the
// way out, so nothing else is needed to clean up.
struct CheckFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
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
