#include "check.h"

#include <cstring>

#include "utf8.h"

namespace preflight {

void fail(const std::string& message, FailureKind kind) { throw CheckFailure(message, kind); }

std::string describe_errno(int err) {
  // glibc's *_np forms are thread-safe and null for numbers they do not know.
  const char* name = strerrorname_np(err);
  const char* desc = strerrordesc_np(err);
  return std::string(desc != nullptr ? desc : "Unknown error") + " (os error " + std::to_string(err) + ", " +
         (name != nullptr ? name : "unknown") + ")";
}

std::string system_error_text(std::string_view context, std::string_view call,
                              std::string_view path, int err) {
  std::string text(context);
  text += ": ";
  text += call;
  if (!path.empty()) {
    text += ' ';
    // As path_text renders it: a name that is not UTF-8 must not make the report
    // invalid text.
    text += decode_lossy(path);
  }
  text += ": ";
  text += describe_errno(err);
  return text;
}

void fail_sys(std::string_view context, std::string_view call, std::string_view path, int err,
              FailureKind kind) {
  fail(system_error_text(context, call, path, err), kind);
}

}  // namespace preflight
