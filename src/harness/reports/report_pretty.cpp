/*
 * Prints a test run for people, one line per case in the form "test NAME ... verdict". When cases
 * run one at a time, the start callback writes the name and leaves the line open, and the finish
 * callback completes it. Otherwise the finish callback writes the whole line. The callbacks share
 * one state whose pending pointer says whether a line is open, so text that needs its own line
 * must first end that line and clear the pointer.
 */
#include <memory>
#include <utility>

#include "report.h"

namespace preflight {

namespace {

struct PrettyState {
  // Held by reference, so the stream must outlive the reporter and its copies.
  std::ostream& out;
  ConsoleStyle style;
  // The case whose "test NAME ... " stands on the current line, awaiting its verdict.
  const CaseDescriptor* pending = nullptr;
};

// `run`: which run of a repeated case, from 1; 0 without --repeat.
std::string case_label(const CaseDescriptor& desc, std::size_t run = 0, std::size_t repeat = 0) {
  std::string label = "test ";
  label += desc.name;
  // Run 2 of 3 of b_fails gives "test b_fails (run 2 of 3) ... ".
  if (run > 0) label += run_of_text(run, repeat);
  if (desc.expected_failure.kind != ExpectedFailure::No) label += " - should fail";
  return label + " ... ";
}

std::string verdict_text(const CaseResult& result, const ConsoleStyle& style) {
  std::string text;
  switch (result.verdict) {
    case Verdict::Ok:
      text = paint("ok", GREEN, style.color);
      break;
    case Verdict::Failed:
      text = paint("FAILED", RED, style.color);
      break;
    case Verdict::TimedOut:
      text = paint("FAILED (time limit exceeded)", RED, style.color);
      break;
    case Verdict::Ignored:
      text = paint("ignored", YELLOW, style.color);
      // Returns before the time is added, so an ignored case shows no duration even with
      // report_time on.
      if (!result.message.empty()) text += ", " + result.message;
      return text;
  }
  // With a baker's use recorded, the suffix reads like " <0.024s, baker 0.312s cpu, 9.8 MiB
  // peak>"; without it, just " <2.000s>".
  if (style.report_time) {
    text += " <" + seconds_3(result.time) + "s";
    if (result.baker) text += ", " + baker_use_text(*result.baker);
    text += ">";
  }
  return text;
}

}  // namespace

Reporter pretty_reporter(std::ostream& out, ConsoleStyle style) {
  // Shared ownership keeps the state alive after this function returns, and lets copied callbacks
  // see the same open line.
  auto state = std::make_shared<PrettyState>(PrettyState{out, std::move(style)});
  Reporter reporter{
      .run_started =
          [state](std::size_t count) {
            state->out << facts_text(state->style)
                       << (state->style.repeat > 0 ? repeat_running_text(count, state->style.repeat)
                                                   : running_text(count))
                       << std::flush;
          },
      .case_started =
          [state](const CaseDescriptor& desc) {
            // With several cases at once, another case could finish first and land on this line,
            // so the name waits for the verdict.
            if (!state->style.one_at_a_time) return;
            // Flushed without a line feed, so the name is visible while the case is still running.
            state->out << case_label(desc) << std::flush;
            state->pending = &desc;
          },
      .long_running =
          [state](const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
            // The notice takes a line of its own; the verdict then repeats the name.
            if (state->pending != nullptr) state->out << "\n";
            state->pending = nullptr;
            state->out << long_running_text(desc, threshold) << std::flush;
          },
      .case_finished =
          [state](const CaseDescriptor& desc, const CaseResult& result) {
            // A repeated case's runs had their lines; its tally closes the run, and only
            // says where the evidence its runs left was kept.
            if (result.tally) {
              if (const std::string kept = evidence_text(desc, result, state->style); !kept.empty()) {
                if (state->pending != nullptr) state->out << "\n";
                state->pending = nullptr;
                state->out << kept << std::flush;
              }
              return;
            }
            // Compares addresses, not names, so start and finish must pass the same descriptor
            // object. A null pointer, as after a long-running notice, also brings the label here.
            if (state->pending != &desc) {
              state->out << case_label(desc, result.repeat, state->style.repeat);
            }
            state->pending = nullptr;
            state->out << verdict_text(result, state->style) << "\n"
                       << notices_text(desc, result, state->style)
                       << (result.repeat > 0 ? "" : evidence_text(desc, result, state->style)) << std::flush;
          },
      .run_finished =
          [state](const RunSummary& summary) {
            // A case that started but never reported its end leaves its line open.
            if (state->pending != nullptr) state->out << "\n";
            state->pending = nullptr;
            write_console_summary(state->out, summary, state->style);
          },
      .repeat_started =
          [state](const CaseDescriptor& desc, std::size_t run) {
            if (!state->style.one_at_a_time) return;
            state->out << case_label(desc, run, state->style.repeat) << std::flush;
            state->pending = &desc;
          },
  };
  // Each run of a repeated case gets the line a case gets, with its number.
  reporter.repeat_finished = reporter.case_finished;
  return reporter;
}

void list_pretty(std::ostream& out, const Selection& selection) {
  for (const auto& selected : selection.cases) out << selected.desc->name << ": test\n";
  // An empty selection prints only "0 tests, 0 benchmarks", with no blank line before it.
  if (!selection.cases.empty()) out << "\n";
  out << plural(selection.cases.size(), "test") << ", 0 benchmarks\n" << std::flush;
}

}  // namespace preflight
