#include "report.h"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "utf8.h"

namespace preflight {

namespace {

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
  };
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

std::string signal_text(int signo) {
  const char* abbrev = sigabbrev_np(signo);
  return (abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal") + " (signal " +
         std::to_string(signo) + ")";
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by " + signal_text(WTERMSIG(status)) + (WCOREDUMP(status) ? ", core dumped" : "");
  }
  return "wait status " + std::to_string(status);  // stopped or continued: not after a reap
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
      // U+2400 + byte, in UTF-8: E2 90 80+byte.
      out += "\xE2\x90";
      out += static_cast<char>(0x80 + byte);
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

std::string long_running_text(const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", threshold.count());
  return "test " + std::string(desc.name) + " has been running for over " + seconds + " seconds\n";
}

std::string notices_text(const CaseDescriptor& desc, const CaseResult& result) {
  std::string text;
  for (const auto& notice : result.notices) {
    text += "note: " + std::string(desc.name) + ": " + notice + "\n";
  }
  return text;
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
  std::string text = "passed " + std::to_string(tally.passed) + " of " + plural(tally.ran, "run");
  if (tally.flaky()) text += ", flaky";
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

void write_console_summary(std::ostream& out, const RunSummary& summary, bool color) {
  if (!summary.failures.empty()) {
    out << "\nfailures:\n\n";
    for (const auto& failure : summary.failures) {
      // A blank line after each message keeps the blocks apart. Under --repeat, the
      // message of the case's first failed run.
      const std::string run =
          failure.repeat > 0 ? run_of_text(failure.repeat, summary.repeat) : std::string();
      out << "---- " << failure.desc->name << run << " stdout ----\n" << failure.message << "\n\n";
    }
    out << "failures:\n";
    for (const auto& failure : summary.failures) out << "    " << failure.desc->name << "\n";
    out << std::flush;
  }
  out << tallies_text(summary);
  if (summary.stopped_processes > 0) {
    out << "\n" << stopped_processes_text(summary.stopped_processes) << "\n";
  }
  const bool ok = summary.failed == 0 && summary.interrupted_by == 0;
  out << "\ntest result: " << (ok ? paint("ok", GREEN, color) : paint("FAILED", RED, color)) << ". "
      << summary.passed << " passed; " << summary.failed << " failed; " << summary.ignored
      << " ignored; 0 measured; " << summary.filtered_out << " filtered out; finished in "
      << seconds_2(summary.time) << "\n\n"
      << std::flush;
}

}  // namespace preflight
