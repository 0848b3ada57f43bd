#include "second_bake.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "cancel.h"
#include "test_support.h"

namespace preflight {
namespace {

using namespace std::chrono;

TEST(SecondBake, WaitsForALaterSecondOfTheClock) {
  const auto first_ended = system_clock::now();
  wait_for_a_later_second(first_ended, "second bake");
  EXPECT_GT(floor<seconds>(system_clock::now()), floor<seconds>(first_ended));
  // Already later: no wait at all.
  const auto begin = steady_clock::now();
  wait_for_a_later_second(first_ended - seconds(5), "second bake");
  EXPECT_LT(steady_clock::now() - begin, milliseconds(100));
}

TEST(SecondBake, TheWaitStopsWithTheCase) {
  const int cancel = ::eventfd(1, EFD_CLOEXEC);  // raised already
  ASSERT_GE(cancel, 0);
  const CaseCancelScope scope(cancel);
  const auto begin = steady_clock::now();
  EXPECT_EQ(failure_of([] { wait_for_a_later_second(system_clock::now(), "second bake"); }),
            "second bake: cancelled");
  EXPECT_LT(steady_clock::now() - begin, milliseconds(500));
  ::close(cancel);
}

}  // namespace
}  // namespace preflight
