#include "varied_conditions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "sandbox.h"
#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

bool only_c_locales(const std::string& name) { return name == "C" || name == "C.UTF-8"; }

TEST(VariedConditions, ReversesTheEnvironmentAndReplacesWhatItVaries) {
  const VariedConditions varied =
      vary_conditions({"PATH=/usr/bin", "HOME=/root", "TZ=UTC", "LANG=en_US.UTF-8", "X=1=2", "LC_ALL=",
                       "RIDGECAST_PREFLIGHT_UNRELATED=mine", "NOEQUALS"},
                      mode_t{022}, "/w/second/home", only_c_locales);
  EXPECT_EQ(varied.child.environment,
            (std::vector<std::string>{"NOEQUALS", "X=1=2", "PATH=/usr/bin", "TZ=<+1430>-14:30",
                                      "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "HOME=/w/second/home",
                                      "RIDGECAST_PREFLIGHT_UNRELATED=second-bake"}));
  EXPECT_EQ(varied.child.umask, mode_t{002});
  EXPECT_EQ(varied.mode_bits(), mode_t{07755});
  EXPECT_EQ(conditions_text(varied),
            "its environment in reverse order with RIDGECAST_PREFLIGHT_UNRELATED=second-bake added; "
            "TZ=<+1430>-14:30; LANG and LC_ALL C.UTF-8; umask 0002 (the first bake's 0022: modes "
            "compared on 7755); HOME=/w/second/home");
}

TEST(VariedConditions, EachVariedValueDiffersFromTheFirstBakes) {
  struct Row {
    std::vector<std::string> environment;
    std::optional<mode_t> suite_umask;
    const char* tz;
    const char* locale;
    mode_t umask;
    mode_t mode_bits;
  };
  const auto installed = [](const std::string& name) { return name != "de_DE.UTF-8"; };
  const Row rows[] = {
      // Nothing set: the first locale installed; the usual umask, group-writable instead.
      {{}, 022, "<+1430>-14:30", "fr_FR.UTF-8", 002, 07755},
      // The first bake's TZ and locale are the first choices; LC_ALL wins over LANG, and
      // the C library's spellings count as the same locale.
      {{"TZ=<+1430>-14:30", "LANG=de_DE.UTF-8", "LC_ALL=fr_FR.utf8"}, 002, "<-1130>+11:30", "en_US.UTF-8",
       022, 07755},
      // LC_TIME decides dates when LC_ALL is unset; a closed umask leaves the owner's bits.
      {{"LC_TIME=fr_FR.UTF-8", "LANG=en_US.UTF-8"}, 077, "<+1430>-14:30", "en_US.UTF-8", 002, 07700},
      // An unknown umask: modes are not compared at all.
      {{"LANG=POSIX"}, std::nullopt, "<+1430>-14:30", "fr_FR.UTF-8", 002, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz + std::string(" ") + row.locale);
    const VariedConditions varied = vary_conditions(row.environment, row.suite_umask, "/h", installed);
    EXPECT_EQ(varied.tz, row.tz);
    EXPECT_EQ(varied.locale, row.locale);
    EXPECT_EQ(varied.second_umask, row.umask);
    EXPECT_EQ(varied.mode_bits(), row.mode_bits);
  }
  EXPECT_EQ(vary_conditions({"LANG=C"}, 022, "/h", only_c_locales).locale, "C.UTF-8");
  EXPECT_EQ(vary_conditions({"LANG=C.utf8"}, 022, "/h", only_c_locales).locale, "C");
}

// A bake that looks for what a difference follows varies one thing: the first bake's
// environment stays in its order with only that replaced where it stands.
TEST(VariedConditions, OneVariationAtATimeChangesOnlyWhatItVaries) {
  const std::vector<std::string> first = {"PATH=/usr/bin", "TZ=UTC", "HOME=/root", "X=1"};
  VariedConditions varied = vary_conditions(first, mode_t{022}, "/second/home", only_c_locales);
  varied.clock.library = "/ft.so";
  struct Row {
    const char* name;
    Variations which;
    std::vector<std::string> environment;
    std::optional<mode_t> umask;
    const char* home;
  };
  const Row rows[] = {
      {"nothing", 0, first, std::nullopt, ""},
      {"the path, which the bake's place varies", only(Variation::Path), first, std::nullopt, ""},
      {"the time zone", only(Variation::TimeZone), {"PATH=/usr/bin", "TZ=<+1430>-14:30", "HOME=/root", "X=1"},
       std::nullopt, ""},
      {"the locale, added after what was there",
       only(Variation::Locale),
       {"PATH=/usr/bin", "TZ=UTC", "HOME=/root", "X=1", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"},
       std::nullopt,
       ""},
      {"the home directory", only(Variation::Home), {"PATH=/usr/bin", "TZ=UTC", "HOME=/bake/home", "X=1"},
       std::nullopt, "/bake/home"},
      {"the umask", only(Variation::Umask), first, mode_t{002}, ""},
      {"the environment: reversed, the first bake's values after it",
       only(Variation::Environment),
       {"X=1", "PATH=/usr/bin", "TZ=UTC", "HOME=/root", "RIDGECAST_PREFLIGHT_UNRELATED=second-bake"},
       std::nullopt,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildConditions child = conditions_for(varied, row.which, "/bake/home", "");
    EXPECT_EQ(child.environment, row.environment);
    EXPECT_EQ(child.umask, row.umask);
    EXPECT_EQ(child.home, row.home);
  }
  // Every variation at once is the second bake's; a clock offset adds the preload.
  EXPECT_EQ(conditions_for(varied, ALL_VARIATIONS, "/second/home", "").environment,
            varied.child.environment);
  const ChildConditions held = conditions_for(varied, 0, "", "-0.500000");
  EXPECT_EQ(held.environment,
            (std::vector<std::string>{"PATH=/usr/bin", "TZ=UTC", "HOME=/root", "X=1", "LD_PRELOAD=/ft.so",
                                      "FAKETIME=-0.500000", "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
}

// What could not be varied is said with why and what adds it; nothing when all was.
TEST(VariedConditions, SaysWhatCouldNotBeVariedAndWhy) {
  VariedConditions varied = vary_conditions({}, mode_t{022}, "/h", only_c_locales);
  varied.clock = {"", "libfaketime is not installed (Debian's package libfaketime adds it)"};
  EXPECT_EQ(not_varied_text(varied),
            "the clock: libfaketime is not installed (Debian's package libfaketime adds it); a locale that writes "
            "dates and numbers otherwise than C: only the C locales are installed (Debian's package locales-all "
            "adds the others)");
  varied = vary_conditions({}, mode_t{022}, "/h", [](const std::string&) { return true; });
  EXPECT_EQ(varied.locale, "de_DE.UTF-8");
  varied.clock = {"/ft.so", ""};
  EXPECT_EQ(not_varied_text(varied), "");
  EXPECT_NE(conditions_text(varied).find("; the clock 400 days, 5 h 7 min 13 s ahead (libfaketime)"),
            std::string::npos);
}

// The conditions reach the baker's child, and only it: the suite's umask stays. In a
// sandbox as well: the varied environment wins over the sandbox's reset one, and the
// varied home, which the private /tmp would hide or the read-only system close, is
// bound writable.
TEST(VariedConditions, TheChildStartsWithThemPlainOrHermeticAndTheSuiteKeepsItsOwn) {
  const std::optional<mode_t> before = suite_umask();
  ASSERT_TRUE(before);
  EXPECT_TRUE(locale_installed("C"));
  EXPECT_FALSE(locale_installed("xx_NO.SUCH-LOCALE"));
  const TestDir dir;
  for (const bool hermetic : {false, true}) {
    SCOPED_TRACE(hermetic ? "hermetic" : "plain");
    if (hermetic) {
      if (const auto refusal = probe_sandbox()) {
    // Skipped only where the kernel, asked by another program, makes no namespaces either.
    const std::string kernel = namespaces_refused(getuid(), getgid());
    ASSERT_FALSE(kernel.empty()) << "no sandbox, though unshare makes the namespaces: " << refusal->failure;
    GTEST_SKIP() << "the kernel makes no namespaces here: " << kernel;
  }
    }
    const std::filesystem::path at = dir.path / (hermetic ? "hermetic" : "plain");
    for (const char* name : {"dat_dir", "out", "home"}) std::filesystem::create_directories(at / name);
    const VariedConditions varied =
        vary_conditions({"B=2", "A=1", "TZ=UTC"}, before, (at / "home").native(), locale_installed);
    std::optional<Sandbox> sandbox;
    if (hermetic) {
      sandbox = make_sandbox({}, "/bin/sh", (at / "dat_dir").native(), (at / "out").native());
      sandbox->home = varied.child.home;
    }
    StartOptions options;
    options.sandbox = sandbox ? &*sandbox : nullptr;
    options.conditions = varied.child;
    // The environment the shell was started with, as the kernel keeps it: in order.
    const StreamedRun run = run_streamed(
        "/bin/sh", {"-c", "umask; tr '\\0' '\\n' < /proc/$$/environ; echo written > \"$HOME/written\""},
        "run sh", in_memory(""), in_memory(""), options);
    ASSERT_EQ(run.status, 0) << run.stderr_capture.memory;
    std::string expected = varied.second_umask == 002 ? "0002\n" : "0022\n";
    for (const std::string& entry : *varied.child.environment) expected += entry + "\n";
    EXPECT_EQ(run.stdout_capture.memory, expected);
    EXPECT_EQ(read_text(at / "home" / "written"), "written\n");
    EXPECT_EQ(suite_umask(), before);
  }
}

}  // namespace
}  // namespace preflight
