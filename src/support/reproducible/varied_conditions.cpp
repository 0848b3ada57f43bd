/*
 * Works out how a second bake's surroundings should differ from the first's, and puts those
 * differences into words. The suite's own environment and umask are read from the running process,
 * then vary_conditions picks a time zone, locale and umask unlike them and stores the picks in a
 * VariedConditions. conditions_for turns that record, or a chosen subset of its variations, into
 * the environment, umask and home of a child. The two text functions read the same record,
 * including its clock and hermetic fields, which vary_conditions leaves at their defaults.
 */
#include "varied_conditions.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

extern char** environ;

namespace preflight {

namespace {

// An entry without '=' is its own name: find gives npos, and substr then takes the whole entry.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value of NAME in `environment`; empty when it is unset or empty.
std::string value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The size test keeps substr in range: a bare "TZ" with no '=' is no longer than the name, and
    // substr(3) on it would throw. For "TZ=" it gives the empty string.
    if (name_of(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
  }
  return "";
}

// A locale name as the C library matches it: the codeset's case and dashes do not
// count ("C.utf8" is "C.UTF-8"), and POSIX is C.
std::string normal_locale(std::string name) {
  if (name.empty() || name == "POSIX") return "C";
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return name;
  std::string codeset;
  for (const char c : name.substr(dot + 1)) {
    // "en_US.UTF-8" becomes "en_US.utf8"; the part before the dot keeps its case. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    if (c != '-') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name.substr(0, dot + 1) + codeset;
}

std::string octal(mode_t mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
  return buffer;
}

}  // namespace

// Only permission bits that neither umask clears can be expected to match between the bakes. With
// umasks 022 and 027, 07777 & ~027 leaves 07750. An unknown first umask gives 0, so no mode bits
// are compared.
mode_t VariedConditions::mode_bits() const {
  if (!first_umask) return 0;
  return static_cast<mode_t>(07777 & ~(*first_umask | second_umask));
}

std::string_view variation_name(Variation v) {
  switch (v) {
    case Variation::Path:
      return "the workspace path";
    case Variation::Environment:
      return "the environment";
    case Variation::TimeZone:
      return "the time zone";
    case Variation::Locale:
      return "the locale";
    case Variation::Umask:
      return "the umask";
    case Variation::Home:
      return "the home directory";
    case Variation::Clock:
      return "the clock";
  }
  return "";
}

VariedConditions vary_conditions(const std::vector<std::string>& environment,
                                 std::optional<mode_t> suite_umask, const std::string& home,
                                 const std::function<bool(const std::string&)>& installed) {
  VariedConditions varied;
  varied.first_environment = environment;
  // The suite may already run in the first choice of zone; the second choice then keeps the two
  // bakes apart.
  varied.tz = value_of(environment, "TZ") == VARIED_TZ ? OTHER_VARIED_TZ : VARIED_TZ;
  // Follows the C library's precedence for time formatting: LC_ALL, then LC_TIME, then LANG, with
  // an empty value counting as unset.
  std::string first_locale = value_of(environment, "LC_ALL");
  if (first_locale.empty()) first_locale = value_of(environment, "LC_TIME");
  if (first_locale.empty()) first_locale = value_of(environment, "LANG");
  for (const char* candidate : VARIED_LOCALES) {
    // Names are compared in normal form, so "C.utf8" is not taken as a change from "C.UTF-8". If
    // no candidate passes, varied.locale keeps its default.
    if (normal_locale(candidate) != normal_locale(first_locale) && installed(candidate)) {
      varied.locale = candidate;
      break;
    }
  }
  const std::string chosen = normal_locale(varied.locale);
  varied.locale_beyond_c = chosen != "C" && chosen != normal_locale("C.UTF-8");
  varied.home = home;
  varied.first_umask = suite_umask;
  // An unknown suite umask compares unequal to a value, so it gets VARIED_UMASK.
  varied.second_umask = suite_umask == VARIED_UMASK ? OTHER_VARIED_UMASK : VARIED_UMASK;
  // Must come last: conditions_for reads the environment, zone, locale and umask stored above. The
  // empty faketime leaves the clock unmoved here.
  varied.child = conditions_for(varied, ALL_VARIATIONS, home, "");
  return varied;
}

// Builds a child's conditions from the first bake's environment, applying just the variations in
// `which`. The clock follows `faketime` instead: the environment passes through with_clock_moved
// only when that is not empty.
ChildConditions conditions_for(const VariedConditions& varied, Variations which, const std::string& home,
                               const std::string& faketime, const std::string& faketime_shared) {
  const auto has = [which](Variation v) { return (which & only(v)) != 0; };
  // What the variations set, in the order the second bake's environment ends with them.
  std::vector<std::pair<std::string_view, std::string>> set;
  if (has(Variation::TimeZone)) set.emplace_back("TZ", varied.tz);
  if (has(Variation::Locale)) {
    set.emplace_back("LANG", varied.locale);
    set.emplace_back("LC_ALL", varied.locale);
  }
  if (has(Variation::Home)) set.emplace_back("HOME", home);
  const auto set_at = [&set](std::string_view name) {
    return std::find_if(set.begin(), set.end(), [name](const auto& entry) { return entry.first == name; });
  };

  std::vector<std::string> entries;
  if (has(Variation::Environment)) {
    // Reversed, without what is set or added after it.
    for (auto it = varied.first_environment.rbegin(); it != varied.first_environment.rend(); ++it) {
      const std::string_view name = name_of(*it);
      const bool replaced = name == "TZ" || name == "LANG" || name == "LC_ALL" || name == "HOME";
      // An entry already named like UNRELATED_VARIABLE is dropped, so the one appended below is
      // the sole one.
      if (!replaced && name != name_of(UNRELATED_VARIABLE)) entries.push_back(*it);
    }
    // What the first bake had of those, where no variation replaces it.
    for (const std::string_view name : {"TZ", "LANG", "LC_ALL", "HOME"}) {
      if (set_at(name) != set.end()) continue;
      // With only Environment varied, A=1, TZ=UTC, B=2 becomes B=2, A=1, TZ=UTC and then the
      // unrelated variable.
      for (const std::string& entry : varied.first_environment) {
        if (name_of(entry) == name) entries.push_back(entry);
      }
    }
    for (const auto& [name, value] : set) entries.push_back(std::string(name) + "=" + value);
    entries.emplace_back(UNRELATED_VARIABLE);
  } else {
    // In its order: each replaced where it stands (once), the rest after it.
    std::vector<bool> placed(set.size(), false);
    for (const std::string& entry : varied.first_environment) {
      const auto at = set_at(name_of(entry));
      if (at == set.end()) {
        entries.push_back(entry);
        continue;
      }
      const auto index = static_cast<std::size_t>(at - set.begin());
      // Later duplicates of a replaced name are dropped. With TZ varied to X, the entries TZ=P,
      // A=1, TZ=Q become TZ=X, A=1.
      if (placed[index]) continue;
      placed[index] = true;
      entries.push_back(std::string(at->first) + "=" + at->second);
    }
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (!placed[i]) entries.push_back(std::string(set[i].first) + "=" + set[i].second);
    }
  }
  ChildConditions child;
  child.environment =
      faketime.empty() ? std::move(entries)
                       : with_clock_moved(std::move(entries), varied.clock.library, faketime, faketime_shared);
  if (has(Variation::Umask)) child.umask = varied.second_umask;
  if (has(Variation::Home)) child.home = home;
  return child;
}

std::vector<std::string> suite_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Reads the mask from /proc because umask(2) reports it only by setting a new one, which would
// briefly change it for the whole process. Gives nullopt when the file cannot be opened or holds
// no usable Umask line.
std::optional<mode_t> suite_umask() {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // The file is a few KiB; the Umask line comes early in it.
  char buffer[8192];
  std::size_t got = 0;
  // A read may return less than asked, so this goes on until end of file, an error or a full
  // buffer; what was read by then is still parsed.
  while (got < sizeof buffer) {
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  const std::string_view status(buffer, got);
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view KEY = "\nUmask:";
  const std::size_t at = status.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  std::size_t i = at + KEY.size();
  while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
  const std::size_t digits_from = i;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
    // The digits are octal: "0022" accumulates 0, 0, 2, then 2 * 8 + 2 = 18, which is 022.
    value = value * 8 + static_cast<unsigned>(status[i] - '0');
  }
  if (i == digits_from || value > 0777) return std::nullopt;
  return static_cast<mode_t>(value);
}

// newlocale returns null for a locale it cannot load, and the process's current locale stays as it
// was. A loaded one must be freed.
bool locale_installed(const std::string& name) {
  const locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  freelocale(locale);
  return true;
}

std::string conditions_text(const VariedConditions& conditions) {
  std::string text = std::string(conditions.hermetic ? "the sandbox's environment" : "its environment") +
                     " in reverse order with " + std::string(UNRELATED_VARIABLE) +
                     " added; TZ=" + conditions.tz + "; LANG and LC_ALL " +
                     (conditions.locale.empty() ? std::string("empty") : conditions.locale) +
                     "; umask " + octal(conditions.second_umask);
  text += conditions.first_umask
              ? " (the first bake's " + octal(*conditions.first_umask) + ": modes compared on " +
                    octal(conditions.mode_bits()) + ")"
              : " (the first bake's unknown: modes not compared)";
  text += "; HOME=" + conditions.home;
  if (!conditions.clock.library.empty()) text += "; the clock " + shift_text(CLOCK_SHIFT) + " ahead (libfaketime)";
  return text;
}

// Empty when both the clock and a locale beyond C were varied; otherwise the reasons are joined by
// "; ".
std::string not_varied_text(const VariedConditions& conditions) {
  std::string text;
  if (conditions.clock.library.empty()) text = "the clock: " + conditions.clock.why_not;
  if (!conditions.locale_beyond_c) {
    if (!text.empty()) text += "; ";
    text +=
        "a locale that writes dates and numbers otherwise than C: only the C locales are installed (Debian's "
        "package locales-all adds the others)";
  }
  return text;
}

}  // namespace preflight
