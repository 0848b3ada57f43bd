// What a second bake varies, so that a baker whose output depends on where, when or
// by whom it runs makes a different output. Only what the suite can vary without
// privileges, and only in the baker's child before its exec (spawn_child): the
// suite's own environment and umask are never changed, since other cases run on
// other threads meanwhile. A hermetic bake varies the sandbox's environment, which
// its first bake had, in the same way: the varied values win over the sandbox's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_move.h"
#include "spawn_child.h"

namespace preflight {

// The variable added to the second bake's environment: one no baker has a use for.
inline constexpr char UNRELATED_VARIABLE[] = "RIDGECAST_PREFLIGHT_UNRELATED=second-bake";

// The second bake's time zone, as POSIX spells one without the zone database: 14:30
// ahead of UTC, which no zone is, so it differs from the first bake's wherever the
// suite runs, and the date with it for most of each day. The other, 11:30 behind,
// only where the first bake had that one.
inline constexpr char VARIED_TZ[] = "<+1430>-14:30";
inline constexpr char OTHER_VARIED_TZ[] = "<-1130>+11:30";

// The locales tried for LANG and LC_ALL, in order: the first installed one that is
// not the first bake's. Those before C.UTF-8 write dates and numbers unlike C; C.UTF-8
// (in every glibc since 2.35) at least changes the character set.
inline constexpr const char* VARIED_LOCALES[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8",
                                                 "C.UTF-8", "C"};

// The second bake's umask: group-writable where the first bake's is the usual 022,
// else that usual one.
inline constexpr mode_t VARIED_UMASK = 002;
inline constexpr mode_t OTHER_VARIED_UMASK = 022;

// What a second bake varies, one at a time when the suite looks for what a difference
// follows.
enum class Variation {
  Path,         // the workspace's path: longer and deeper
  Environment,  // the environment's order, and an unrelated variable added
  TimeZone,     // TZ
  Locale,       // LANG and LC_ALL
  Umask,
  Home,         // HOME, an empty directory of the bake's own
  Clock,        // the wall clock, moved (clock_move.h) where it can be
};

// Every variation, in the order messages name them.
inline constexpr Variation VARIATIONS[] = {Variation::Path,   Variation::Environment, Variation::TimeZone,
                                           Variation::Locale, Variation::Umask,       Variation::Home,
                                           Variation::Clock};

// A set of variations.
using Variations = unsigned;
constexpr Variations only(Variation v) { return 1u << static_cast<unsigned>(v); }
inline constexpr Variations ALL_VARIATIONS = (1u << std::size(VARIATIONS)) - 1;

// How a message names a variation: "the workspace path", "the environment", "the time
// zone", "the locale", "the umask", "the home directory", "the clock".
std::string_view variation_name(Variation v);

struct VariedConditions {
  // What the baker's child starts with, every variation applied: the environment and
  // the umask (the clock's entries not among them: conditions_for adds them).
  ChildConditions child;
  // The first bake's environment, which the varied ones are made from.
  std::vector<std::string> first_environment;
  std::string tz;
  std::string locale;  // LANG and LC_ALL
  // A locale that writes dates and numbers otherwise than C was installed: the locale
  // is varied in more than its character set.
  bool locale_beyond_c = false;
  std::string home;
  std::optional<mode_t> first_umask;  // the suite's, which the first bake had; absent: unknown
  mode_t second_umask = VARIED_UMASK;
  bool hermetic = false;  // the environment varied is the sandbox's, not the suite's
  ClockMove clock;         // whether the clock can be moved, and with what

  // The mode bits two bakes' outputs can be compared on: those neither umask clears.
  // 0 (modes not compared) when the first bake's umask is unknown.
  mode_t mode_bits() const;
};

// The conditions of a second bake: `environment` (the first bake's: the suite's, or
// the sandbox's; "NAME=VALUE" each) in reverse order without TZ, LANG, LC_ALL and
// HOME, then TZ=VARIED_TZ, LANG and LC_ALL the first of VARIED_LOCALES that
// `installed` accepts and that is not the first bake's (LC_ALL, else LC_TIME, else
// LANG, else C), HOME=`home` (the child's `home` too, for a sandbox to bind), and
// UNRELATED_VARIABLE; the umask VARIED_UMASK, or OTHER_VARIED_UMASK where the suite's
// is VARIED_UMASK.
VariedConditions vary_conditions(const std::vector<std::string>& environment,
                                 std::optional<mode_t> suite_umask, const std::string& home,
                                 const std::function<bool(const std::string&)>& installed);

// A bake's conditions with the variations in `which` applied and the others as the
// first bake had them: the first bake's environment in its order with only what those
// variations replace replaced in place (the environment's variation: reversed as the
// second bake's is, the replaced ones after it), HOME=`home` with Home, the varied
// umask with Umask. `faketime` not empty: the wall clock set as it says, with
// `faketime_shared` (with_clock_moved; the conditions' clock must be movable), which
// also holds a bake's clock still against another's.
ChildConditions conditions_for(const VariedConditions& varied, Variations which, const std::string& home,
                               const std::string& faketime, const std::string& faketime_shared = "");

// The suite's environment, as its children inherit it.
std::vector<std::string> suite_environment();

// The suite's umask, read from /proc/self/status: asking umask() would change it for
// every thread meanwhile. Absent where the kernel does not say it.
std::optional<mode_t> suite_umask();

// Whether the C library has the locale NAME (newlocale, which changes no one's locale).
bool locale_installed(const std::string& name);

// What the second bake varied, for a message: "its environment (hermetic: "the
// sandbox's environment") in reverse order with
// RIDGECAST_PREFLIGHT_UNRELATED=second-bake added; TZ=<+1430>-14:30; LANG and LC_ALL
// C.UTF-8; umask 0002 (the first bake's 0022: modes compared on 0755); HOME=PATH",
// and with a moved clock "; the clock 400 days, 5 h 7 min 13 s ahead (libfaketime)".
std::string conditions_text(const VariedConditions& conditions);

// What the second bake could not vary, and why, for a message: "the clock (libfaketime
// is not installed (...)); a locale other than C (only the C locales are installed:
// ...)"; empty when it varied everything.
std::string not_varied_text(const VariedConditions& conditions);

}  // namespace preflight
