/*
 * Pins the exact wording of system-call failure messages, first as returned text and then as
 * carried by the thrown CheckFailure.
 */
#include "check.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace preflight {
namespace {

TEST(Check, SystemErrorsNameContextCallPathAndError) {
  EXPECT_EQ(system_error_text("create dat", "open", "/w/x.dat", ENOENT),
            "create dat: open /w/x.dat: No such file or directory (os error 2, ENOENT)");
  // With an empty path, the colon follows the call name directly, leaving no stray space.
  EXPECT_EQ(system_error_text("spawn ridgecast", "waitpid", "", ECHILD),
            "spawn ridgecast: waitpid: No child processes (os error 10, ECHILD)");
  // A number with no errno name still appears in the text, with "unknown" in the name's place.
  EXPECT_EQ(describe_errno(9999), "Unknown error (os error 9999, unknown)");
  // A name that is not UTF-8 is shown as path_text shows it; the context keeps its bytes.
  EXPECT_EQ(system_error_text("tempdir fallback \xff", "mkdtemp", "/v\xff\xC3/d\xC3\xA9", ENOENT),
            "tempdir fallback \xff: mkdtemp /v\xEF\xBF\xBD\xEF\xBF\xBD/d\xC3\xA9: No such file or "
            "directory (os error 2, ENOENT)");
}

TEST(Check, FailThrowsTheMessage) {
  try {
    fail_sys("sync dat", "fsync", "/p", EIO);
    // Reached only if fail_sys returns; without it, a call that threw nothing would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const CheckFailure& failure) {
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(failure.what(), "sync dat: fsync /p: Input/output error (os error 5, EIO)");
  }
}

}  // namespace
}  // namespace preflight
