#include "report.h"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "baker.h"
#include "shell_word.h"
#include "utf8.h"

namespace preflight {

namespace {

// The Unicode control picture of a C0 control, U+2400 + byte: in UTF-8, E2 90 80+byte.
void append_control_picture(std::string& out, unsigned char byte) {
  out += "\xE2\x90";
  out += static_cast<char>(0x80 + byte);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Both of two events that a format may leave unset; unset when both are.
template <typename... Args>
std::function<void(Args...)> tee_optional(const std::function<void(Args...)>& first,
                                          const std::function<void(Args...)>& second) {
  if (!first && !second) return {};
  return [=](Args... args) {
    if (first) first(args...);
    if (second) second(args...);
  };
}

}  // namespace

Reporter tee(const Reporter& first, const Reporter& second) {
  return Reporter{
      .run_started =
          [=](std::size_t count) {
            first.run_started(count);
            second.run_started(count);
          },
      .case_started =
          [=](const CaseDescriptor& desc) {
            first.case_started(desc);
            second.case_started(desc);
          },
      .long_running =
          [=](const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
            first.long_running(desc, threshold);
            second.long_running(desc, threshold);
          },
      .case_finished =
          [=](const CaseDescriptor& desc, const CaseResult& result) {
            first.case_finished(desc, result);
            second.case_finished(desc, result);
          },
      .run_finished =
          [=](const RunSummary& summary) {
            first.run_finished(summary);
            second.run_finished(summary);
          },
      .repeat_started = tee_optional(first.repeat_started, second.repeat_started),
      .repeat_finished = tee_optional(first.repeat_finished, second.repeat_finished),
      .progress = tee_optional(first.progress, second.progress),
  };
}

HeldReporter held_until_released(const Reporter& inner) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::optional<std::size_t> run_started;
    // case_started (run 0) and repeat_started events, in their order.
    std::vector<std::pair<const CaseDescriptor*, std::size_t>> started;
  };
  auto gate = std::make_shared<Gate>();
  // A start: passed on once released, else held.
  auto start = [gate, inner](const CaseDescriptor& desc, std::size_t run) {
    const std::lock_guard lock(gate->mutex);
    if (!gate->released) {
      gate->started.emplace_back(&desc, run);
    } else if (run == 0) {
      inner.case_started(desc);
    } else {
      inner.repeat_started(desc, run);
    }
  };
  // Any other event: after the release, under the lock, so `inner` hears one at a time.
  auto after_release = [gate](const std::function<void()>& event) {
    std::unique_lock lock(gate->mutex);
    gate->released_cv.wait(lock, [&gate] { return gate->released; });
    event();
  };
  HeldReporter held;
  held.release = [gate, inner] {
    const std::lock_guard lock(gate->mutex);
    if (gate->released) return;
    gate->released = true;
    if (gate->run_started) inner.run_started(*gate->run_started);
    for (const auto& [desc, run] : gate->started) {
      if (run == 0) {
        inner.case_started(*desc);
      } else {
        inner.repeat_started(*desc, run);
      }
    }
    gate->started.clear();
    gate->released_cv.notify_all();
  };
  held.reporter = Reporter{
      .run_started =
          [gate, inner](std::size_t count) {
            const std::lock_guard lock(gate->mutex);
            if (gate->released) {
              inner.run_started(count);
            } else {
              gate->run_started = count;
            }
          },
      .case_started = [start](const CaseDescriptor& desc) { start(desc, 0); },
      .long_running =
          [after_release, inner](const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
            after_release([&] { inner.long_running(desc, threshold); });
          },
      .case_finished =
          [after_release, inner](const CaseDescriptor& desc, const CaseResult& result) {
            after_release([&] { inner.case_finished(desc, result); });
          },
      .run_finished =
          [after_release, inner](const RunSummary& summary) {
            after_release([&] { inner.run_finished(summary); });
          },
  };
  // A format without the events of each run (Reporter) still has none.
  if (inner.repeat_started) {
    held.reporter.repeat_started = [start](const CaseDescriptor& desc, std::size_t run) { start(desc, run); };
  }
  if (inner.repeat_finished) {
    held.reporter.repeat_finished = [after_release, inner](const CaseDescriptor& desc, const CaseResult& result) {
      after_release([&] { inner.repeat_finished(desc, result); });
    };
  }
  // Dropped before the release: the next one comes soon, and a progress line is no
  // reason to hold the runner.
  if (inner.progress) {
    held.reporter.progress = [gate, inner](const RunProgress& progress) {
      const std::lock_guard lock(gate->mutex);
      if (gate->released) inner.progress(progress);
    };
  }
  return held;
}

Reporter whole_run_reporter(
    std::function<void(const std::vector<FinishedCase>&, const RunSummary&)> write) {
  auto finished = std::make_shared<std::vector<FinishedCase>>();
  return Reporter{
      .run_started = [](std::size_t) {},
      .case_started = [](const CaseDescriptor&) {},
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished =
          [finished](const CaseDescriptor& desc, const CaseResult& result) {
            finished->push_back({&desc, result});
          },
      .run_finished =
          [finished, write = std::move(write)](const RunSummary& summary) {
            // Cases finish in any order; reports list them as the registry does.
            std::stable_sort(finished->begin(), finished->end(),
                             [](const FinishedCase& a, const FinishedCase& b) {
                               return a.result.position < b.result.position;
                             });
            write(*finished, summary);
          },
  };
}

std::string paint(std::string_view text, std::string_view color_code, bool color) {
  if (!color) return std::string(text);
  return "\x1b[" + std::string(color_code) + "m" + std::string(text) + "\x1b[0m";
}

std::string seconds_2(std::chrono::duration<double> time) { return fixed(time.count(), 2) + "s"; }

std::string seconds_3(std::chrono::duration<double> time) { return fixed(time.count(), 3); }

std::string json_number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

std::string cpu_seconds_text(const BakerUse& use) {
  return seconds_3(std::chrono::duration<double>(use.user_time + use.system_time)) + "s";
}

std::string mebibytes_text(std::uint64_t bytes) {
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB";
}

std::string iso_utc_text(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[48];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03dZ", static_cast<int>((ms % 1000 + 1000) % 1000));
  return buffer;
}

std::string reason_text(std::string_view message) {
  std::string line = with_control_pictures(message.substr(0, message.find_first_of("\r\n")));
  if (line.size() <= REASON_MAX_BYTES) return line;
  constexpr std::string_view ELLIPSIS = "\u2026";
  std::size_t cut = REASON_MAX_BYTES - ELLIPSIS.size();
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + std::string(ELLIPSIS);
}

std::string baker_use_text(const BakerUse& use) {
  return "baker " + cpu_seconds_text(use) + " cpu, " + mebibytes_text(use.max_rss) + " peak";
}

std::string with_control_pictures(std::string_view raw) {
  const std::string text = decode_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      append_control_picture(out, byte);
    } else if (std::string_view(text).substr(i, 2) == "\xEF\xBF" && i + 2 < text.size() &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += "\xEF\xBF\xBD";  // U+FFFE or U+FFFF become U+FFFD
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string plural(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  return count == 1 ? text : text + "s";
}

std::string running_text(std::size_t case_count) {
  return "\nrunning " + plural(case_count, "test") + "\n";
}

std::string facts_text(const ConsoleStyle& style) {
  return style.facts == nullptr ? "" : for_console(style, console_text(run_facts_line(*style.facts), true) + "\n");
}

std::string long_running_text(const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", threshold.count());
  return "test " + std::string(desc.name) + " has been running for over " + seconds + " seconds\n";
}

std::string notices_text(const CaseDescriptor& desc, const CaseResult& result, const ConsoleStyle& style) {
  std::string text;
  for (const auto& notice : result.notices) {
    // A notice may name what the baker left (a file name with a line feed in it).
    text += "note: " + std::string(desc.name) + ": " + console_text(notice, true) + "\n";
  }
  return for_console(style, text);
}

std::string evidence_text(const CaseDescriptor& desc, const CaseResult& result, const ConsoleStyle& style) {
  if (result.kept_dir.empty()) return "";
  const std::string kept =
      result.tally ? "evidence of run " + std::to_string(result.tally->kept_run) + " kept in " : "evidence kept in ";
  return for_console(style, "note: " + std::string(desc.name) + ": " + kept + console_text(result.kept_dir, true) + "\n");
}

std::string stopped_processes_text(std::size_t count) {
  return "note: the bakers left " + std::to_string(count) +
         (count == 1 ? " process" : " processes") + " running; they were stopped";
}

std::string repeat_running_text(std::size_t case_count, std::size_t repeat) {
  return "\nrunning " + plural(case_count, "test") + ", " + plural(repeat, "run") + " each\n";
}

std::string run_of_text(std::size_t run, std::size_t repeat) {
  return " (run " + std::to_string(run) + " of " + std::to_string(repeat) + ")";
}

std::string tally_text(const RunTally& tally) {
  std::string text = std::string(tally.flaky() ? "flaky, " : "") + "passed " +
                     std::to_string(tally.passed) + " of " + plural(tally.ran, "run");
  if (tally.ran < tally.runs) {
    text += ", " + std::to_string(tally.runs - tally.ran) + " of " + std::to_string(tally.runs) +
            " not run";
  }
  return text;
}

std::string tallies_text(const RunSummary& summary) {
  if (summary.tallies.empty()) return "";
  std::string text = "\ntally:\n";
  for (const CaseTally& t : summary.tallies) {
    text += "    " + std::string(t.desc->name) + ": " + tally_text(t.tally) + "\n";
  }
  return text;
}

std::string console_text(std::string_view raw, bool one_line) {
  const std::string text = decode_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool line_end = (c == '\n' || crlf) && !one_line;
    if (byte < 0x20 && c != '\t' && !line_end) {
      append_control_picture(out, byte);
    } else if (byte == 0x7F) {
      out += "\xE2\x90\xA1";  // U+2421, the picture of DEL
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A C1 control (U+0080 to U+009F, C2 80 to C2 9F): a terminal may take U+009B as
      // the start of an escape sequence. No pictures exist for these; their code does.
      static constexpr char HEX[] = "0123456789abcdef";
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += HEX[code >> 4];
      out += HEX[code & 0xF];
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The length of the white-space character at `at` as the GitHub runner trims it before
// a workflow command (.NET's Char.IsWhiteSpace, in UTF-8), or 0 for any other.
std::size_t blank_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || b0 == '\t' || b0 == '\v' || b0 == '\f' || b0 == '\r') return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned char b2 = byte(2);
    // U+2000 to U+200A, U+2028, U+2029, U+202F.
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string github_inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;  // only blanks so far on this line
  for (std::size_t i = 0; i < text.size();) {
    if (line_start) {
      if (const std::size_t blank = blank_at(text, i); blank > 0) {
        out.append(text.substr(i, blank));
        i += blank;
        continue;
      }
      line_start = false;
      if (text.substr(i, 2) == "::") {
        out += "\\u003a";
        ++i;
        continue;
      }
    }
    const char c = text[i];
    if (c == '#' && text.substr(i + 1, 2) == "#[") {
      out += "\\u0023";
    } else {
      out += c;
    }
    line_start = c == '\n';
    ++i;
  }
  return out;
}

std::string for_console(const ConsoleStyle& style, const std::string& text) {
  return style.ci == CiFlavor::Github ? github_inert(text) : text;
}

std::string status_words(const CaseResult& result) {
  if (!result.baker || result.message.find(exit_status_text(result.baker->status)) == std::string::npos) {
    return "";
  }
  return wait_status_text(result.baker->status);
}

namespace {

// "[baker: WORDS] " before the first line of `message`; the line alone without words.
std::string with_baker_end(std::string_view words, std::string_view message) {
  const std::string_view first_line = message.substr(0, message.find_first_of("\r\n"));
  return (words.empty() ? "" : "[baker: " + std::string(words) + "] ") + std::string(first_line);
}

}  // namespace

std::string headline_text(const CaseResult& result) {
  return with_baker_end(status_words(result), result.message);
}

std::string cause_text(std::string_view message, std::string_view baker_end,
                       const std::vector<std::string>& workspaces) {
  std::string line = with_baker_end(baker_end, message);
  const std::size_t first_end = message.find_first_of("\r\n");
  // A first line that ends in a colon introduces what follows on the next lines.
  const std::size_t last = line.find_last_not_of(' ');
  if (first_end != std::string_view::npos && last != std::string::npos && line[last] == ':') {
    std::size_t at = first_end;
    while (at < message.size()) {
      at = message.find_first_not_of("\r\n", at);
      if (at == std::string_view::npos) break;
      const std::size_t end = std::min(message.find_first_of("\r\n", at), message.size());
      const std::string_view next = message.substr(at, end - at);
      if (next.find_first_not_of(" \t") != std::string_view::npos) {
        line.resize(last + 1);
        line += " ";
        line += next;
        break;
      }
      at = end;
    }
  }
  for (const std::string& workspace : workspaces) {
    if (workspace.empty()) continue;
    // As the messages write paths (path_text): invalid UTF-8 shown as U+FFFD.
    const std::string prefix = decode_lossy(workspace) + "/";
    for (std::size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at)) {
      line.erase(at, prefix.size());
    }
  }
  return reason_text(line);
}

std::vector<std::string> concern_texts(const CaseResult& result) {
  std::vector<std::string> texts;
  for (const std::size_t index : result.concerns) {
    if (index < result.notices.size()) texts.push_back(result.notices[index]);
  }
  return texts;
}

bool run_passed(const RunSummary& summary) {
  return summary.failed <= summary.tolerated_failed_runs && summary.interrupted_by == 0;
}

std::string checks_text(const std::vector<CheckInForce>& checks) {
  std::vector<std::string> words;
  for (const CheckInForce& check : checks) {
    words.push_back(check.option);
    if (check.value) words.push_back(*check.value);
  }
  return shell_command(words);
}

std::string run_facts_line(const RunFacts& facts) {
  const BakerIdentity& baker = facts.baker;
  std::string line = facts.suite + " " + facts.version + " judges the baker " + baker.path +
                     (baker.target.empty() ? "" : " -> " + baker.target) + " (" +
                     (baker.standin ? "this project's stand-in, not a real baker; " : "");
  line += baker.error.empty()
              ? "sha256 " + baker.sha256 + ", " + std::to_string(baker.size) + " bytes)"
              : "not read: " + baker.error + ")";
  line += "; workspaces in " + facts.workspaces.dir;
  if (!facts.workspaces.fallback_reason.empty()) {
    line += " (not on the scratch volume " + facts.workspaces.scratch_volume + ": it " +
            facts.workspaces.fallback_reason + ")";
  }
  // A plain run's line stays as it was: nothing is in force beyond the cases.
  if (!facts.checks.empty()) line += "; checks in force: " + checks_text(facts.checks);
  return line;
}

namespace {

// GitHub's workflow-command escaping: what is data after "::" may hold neither a line
// end nor a stray "%"; a property's value neither ":" nor ",".
std::string github_escaped(std::string_view text, bool property) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case ':':
        out += property ? "%3A" : ":";
        break;
      case ',':
        out += property ? "%2C" : ",";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// GitLab's fold of a log: the marker lines are the escape sequences GitLab's log view
// reads, which no text of the baker's can hold (console_text shows ESC as a picture).
// `unix_time`: whole seconds since the epoch, as GitLab wants a section's time.
std::string gitlab_section(std::string_view edge, std::string_view name, long long unix_time,
                           std::string_view options = {}) {
  return "\x1b[0Ksection_" + std::string(edge) + ":" + std::to_string(unix_time) + ":" +
         std::string(name) + std::string(options) + "\r\x1b[0K";
}

long long unix_seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The console's closing part, written once the run's last case has reported.
struct ConsoleClose {
  std::ostream& out;
  const RunSummary& summary;
  const ConsoleStyle& style;
  bool github = style.ci == CiFlavor::Github;
  bool gitlab = style.ci == CiFlavor::Gitlab;
  // The guard's token, drawn when the first guarded line is written (guard_token).
  bool drawn = false;
  std::optional<std::string> token{};

  // The run's end, for what has no time of its own.
  long long ended() const {
    return unix_seconds(summary.started_at +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(summary.time));
  }

  // GitHub acts on no command between the guard's two lines, and only the line that
  // names this run's token ends the stretch; no process a baker could reach ever had it.
  void open_guard() {
    if (!github) return;
    if (!drawn) {
      drawn = true;
      if (style.guard_token) token = style.guard_token();
      if (!token) {
        out << "note: no token could be drawn for GitHub's guard around the baker's text: it "
               "is shown unguarded, every line of it inert\n";
      }
    }
    if (token) out << "::stop-commands::" << *token << "\n";
  }
  void close_guard() {
    if (github && token) out << "::" << *token << "::\n";
  }

  std::string run_of(const FailedCase& failure) const {
    return failure.repeat > 0 ? run_of_text(failure.repeat, summary.repeat) : std::string();
  }
  const RunTally* tally_of(const FailedCase& failure) const {
    for (const CaseTally& t : summary.tallies) {
      if (t.desc == failure.desc) return &t.tally;
    }
    return nullptr;
  }
  std::string reason(const FailedCase& failure) const {
    return cause_text(failure.message, failure.baker_end, failure.workspaces);
  }

  // A failure's block: its header, its message as console_text shows it, how the baker
  // ended. Under --ci gitlab folded whole under a title that gives the reason, from the
  // case's start to its end: the page lists the failures one line each.
  void block(const FailedCase& failure, std::string_view section) {
    if (gitlab) {
      const long long start = failure.started_at ? unix_seconds(*failure.started_at) : ended();
      out << gitlab_section("start", section, start, "[collapsed=true]")
          << console_text(std::string(failure.desc->name) + run_of(failure) + ": " + reason(failure), true)
          << "\n";
    }
    // Under --repeat, the message of the case's first failed run.
    std::string text = "---- " + std::string(failure.desc->name) + run_of(failure) + " stdout ----\n" +
                       console_text(failure.message) + "\n";
    if (!failure.baker_end.empty()) text += "note: baker end: " + failure.baker_end + "\n";
    out << for_console(style, text);
    if (gitlab) {
      const auto end = failure.started_at
                           ? unix_seconds(*failure.started_at +
                                          std::chrono::duration_cast<std::chrono::system_clock::duration>(failure.time))
                           : ended();
      out << gitlab_section("end", section, end);
    }
    // A blank line after each message keeps the blocks apart.
    out << "\n";
  }

  void blocks(const std::vector<FailedCase>& failures, std::string_view kind) {
    open_guard();
    std::size_t index = 0;
    for (const FailedCase& failure : failures) {
      block(failure, "preflight_" + std::string(kind) + "_" + std::to_string(++index));
    }
    close_guard();
  }

  // One workflow command of the suite's own: its title and message as the console shows
  // text (no control character, no command of the baker's), escaped as GitHub reads them.
  void annotation(std::string_view level, const std::string& title, const std::string& message) {
    out << "::" << level << " title="
        << github_escaped(github_inert(console_text(title, true)), true) << "::"
        << github_escaped(github_inert(console_text(message, true)), false) << "\n";
  }
  // A failed (or flaky) case's annotation: the reason, and for a flaky case its tally
  // in the title and the run in the message.
  void failure_annotation(std::string_view level, const FailedCase& failure) {
    const RunTally* tally = tally_of(failure);
    if (tally != nullptr && tally->flaky()) {
      annotation(level, std::string(failure.desc->name) + ": " + tally_text(*tally),
                 "run " + std::to_string(failure.repeat) + " of " + std::to_string(summary.repeat) + ": " +
                     reason(failure));
    } else {
      annotation(level, std::string(failure.desc->name) + run_of(failure), reason(failure));
    }
  }

  void write() {
    if (!summary.failures.empty()) {
      out << "\nfailures:\n\n";
      blocks(summary.failures, "failure");
      out << "failures:\n";
      for (const auto& failure : summary.failures) out << "    " << failure.desc->name << "\n";
    }
    // As the failures, under a heading of their own: their runs failed, and they pass.
    if (!summary.flaky_passes.empty()) {
      out << "\nflaky, passed (--flaky-result pass):\n\n";
      blocks(summary.flaky_passes, "flaky");
      out << "flaky, passed:\n";
      for (const auto& pass : summary.flaky_passes) out << "    " << pass.desc->name << "\n";
    }
    // Passes a notice questions: the console showed each notice beside its verdict;
    // GitLab's page gets them in a section of their own, GitHub's as warnings (below).
    if (gitlab && !summary.questioned.empty()) {
      out << "\n" << gitlab_section("start", "preflight_questioned", ended()) << "questioned passes:\n";
      for (const QuestionedPass& pass : summary.questioned) {
        for (const std::string& concern : pass.concerns) {
          out << "note: " << pass.desc->name << ": " << console_text(concern, true) << "\n";
        }
      }
      out << gitlab_section("end", "preflight_questioned", ended());
    }
    // One annotation per failed case, a warning per pass in question: the job's page
    // and the pull request show them.
    if (github) {
      for (const FailedCase& failure : summary.failures) failure_annotation("error", failure);
      for (const FailedCase& pass : summary.flaky_passes) failure_annotation("warning", pass);
      for (const QuestionedPass& pass : summary.questioned) {
        for (const std::string& concern : pass.concerns) {
          annotation("warning", std::string(pass.desc->name) + ": passed, in question", concern);
        }
      }
    }
    out << std::flush;
    out << tallies_text(summary);
    if (summary.stopped_processes > 0) {
      out << "\n" << stopped_processes_text(summary.stopped_processes) << "\n";
    }
    out << "\ntest result: "
        << (run_passed(summary) ? paint("ok", GREEN, style.color) : paint("FAILED", RED, style.color))
        << ". " << summary.passed << " passed; " << summary.failed << " failed; " << summary.ignored
        << " ignored; 0 measured; " << summary.filtered_out << " filtered out; finished in "
        << seconds_2(summary.time) << "\n\n"
        << std::flush;
  }
};

}  // namespace

void write_console_summary(std::ostream& out, const RunSummary& summary, const ConsoleStyle& style) {
  ConsoleClose{out, summary, style}.write();
}

}  // namespace preflight
