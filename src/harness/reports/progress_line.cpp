#include "progress_line.h"

#include <cstdint>
#include <memory>
#include <sstream>

namespace preflight {

namespace {

// "\r" and "erase to the end of the line" (EL, CSI K): back to the line's start, and the
// progress line's text gone, whatever its length.
constexpr char ERASE_LINE[] = "\r\x1b[K";

std::string elapsed_text(std::chrono::duration<double> elapsed) {
  const auto seconds = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = seconds / 60 % 60;
  const std::uint64_t s = seconds % 60;
  auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (h > 0) return std::to_string(h) + "h" + two(m) + "m" + two(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + two(s) + "s";
  return std::to_string(s) + "s";
}

// What the console has written, as the progress line needs to know it: the text of its
// current line since the last line feed, and whether the progress line is drawn.
struct ProgressConsole {
  std::ostream& out;
  std::ostringstream buffer;  // what the console format writes, passed on to `out`
  std::string pending;        // the console's current line so far
  std::string drawn;          // the progress text on the screen; empty: none
  bool shown = false;

  explicit ProgressConsole(std::ostream& to) : out(to) {}

  // Takes the progress line back to the console's own text, before the console writes.
  void take_back() {
    if (!shown) return;
    out << ERASE_LINE << pending << std::flush;
    shown = false;
  }

  // Passes on what the console format wrote, remembering its unfinished line.
  void pass_on() {
    const std::string bytes = buffer.str();
    buffer.str({});
    if (bytes.empty()) return;
    const std::size_t last_lf = bytes.rfind('\n');
    pending = last_lf == std::string::npos ? pending + bytes : bytes.substr(last_lf + 1);
    out << bytes << std::flush;
  }

  void draw(const std::string& text) {
    if (shown && text == drawn) return;
    out << ERASE_LINE << pending << text << std::flush;
    drawn = text;
    shown = true;
  }

  // Around each event of the console format.
  template <typename Event>
  void event(const Event& call) {
    take_back();
    call();
    pass_on();
  }
};

}  // namespace

std::string progress_text(const RunProgress& progress) {
  std::string text = "progress: ";
  if (progress.runs > 0) {
    text += "runs " + std::to_string(progress.runs_done) + " of " + std::to_string(progress.runs) + ", ";
  }
  if (progress.fault_check) {
    text += "fault bakes " + std::to_string(progress.fault_bakes_done) + " of " +
            std::to_string(progress.fault_bakes) + ", ";
  }
  return text + std::to_string(progress.failed) + " failed, " + elapsed_text(progress.elapsed);
}

Reporter with_progress_line(std::ostream& out, const std::function<Reporter(std::ostream&)>& make_console) {
  auto console = std::make_shared<ProgressConsole>(out);
  const Reporter inner = make_console(console->buffer);
  Reporter reporter{
      .run_started = [console, inner](std::size_t count) { console->event([&] { inner.run_started(count); }); },
      .case_started = [console, inner](const CaseDescriptor& desc) { console->event([&] { inner.case_started(desc); }); },
      .long_running =
          [console, inner](const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
            console->event([&] { inner.long_running(desc, threshold); });
          },
      .case_finished =
          [console, inner](const CaseDescriptor& desc, const CaseResult& result) {
            console->event([&] { inner.case_finished(desc, result); });
          },
      .run_finished = [console, inner](const RunSummary& summary) { console->event([&] { inner.run_finished(summary); }); },
      .progress = [console](const RunProgress& progress) { console->draw(progress_text(progress)); },
  };
  if (inner.repeat_started) {
    reporter.repeat_started = [console, inner](const CaseDescriptor& desc, std::size_t run) {
      console->event([&] { inner.repeat_started(desc, run); });
    };
  }
  if (inner.repeat_finished) {
    reporter.repeat_finished = [console, inner](const CaseDescriptor& desc, const CaseResult& result) {
      console->event([&] { inner.repeat_finished(desc, result); });
    };
  }
  return reporter;
}

}  // namespace preflight
