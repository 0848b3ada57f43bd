#include "cancel.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "test_support.h"
#include "unique_fd.h"

namespace preflight {
namespace {

TEST(StopIfCancelled, FailsTheStepOnlyOnceTheCaseIsCancelled) {
  struct Row {
    const char* name;
    bool scope;   // whether the runner gave the thread a cancel descriptor
    bool raised;  // whether it has been raised
    const char* failure;
  };
  const Row rows[] = {
      {"nothing can stop the case", false, false, "(no failure)"},
      {"running", true, false, "(no failure)"},
      {"time limit or signal", true, true, "read sidecar: cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(cancel);
    if (row.raised) {
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(cancel.fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    std::optional<CaseCancelScope> scope;
    if (row.scope) scope.emplace(cancel.fd);
    EXPECT_EQ(failure_of([] { stop_if_cancelled("read sidecar"); }), row.failure);
    // The check reads nothing: a later step sees the cancel too.
    EXPECT_EQ(failure_of([] { stop_if_cancelled("read sidecar"); }), row.failure);
  }
  EXPECT_EQ(case_cancel_fd(), -1);
}

}  // namespace
}  // namespace preflight
