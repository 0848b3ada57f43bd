#include <memory>
#include <utility>

#include "report.h"

namespace preflight {

namespace {

struct PrettyState {
  std::ostream& out;
  ConsoleStyle style;
  // The case whose "test NAME ... " stands on the current line, awaiting its verdict.
  const CaseDescriptor* pending = nullptr;
};

std::string case_label(const CaseDescriptor& desc) {
  std::string label = "test ";
  label += desc.name;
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
      if (!result.message.empty()) text += ", " + result.message;
      return text;
  }
  if (style.report_time) {
    text += " <" + seconds_3(result.time) + "s";
    if (result.baker) text += ", " + baker_use_text(*result.baker);
    text += ">";
  }
  return text;
}

}  // namespace

Reporter pretty_reporter(std::ostream& out, ConsoleStyle style) {
  auto state = std::make_shared<PrettyState>(PrettyState{out, std::move(style)});
  return Reporter{
      .run_started =
          [state](std::size_t count) {
            state->out << facts_text(state->style) << running_text(count) << std::flush;
          },
      .case_started =
          [state](const CaseDescriptor& desc) {
            if (!state->style.one_at_a_time) return;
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
            if (state->pending != &desc) state->out << case_label(desc);
            state->pending = nullptr;
            state->out << verdict_text(result, state->style) << "\n"
                       << notices_text(desc, result) << std::flush;
          },
      .run_finished =
          [state](const RunSummary& summary) {
            if (state->pending != nullptr) state->out << "\n";
            state->pending = nullptr;
            write_console_summary(state->out, summary, state->style);
          },
  };
}

void list_pretty(std::ostream& out, const Selection& selection) {
  for (const auto& selected : selection.cases) out << selected.desc->name << ": test\n";
  if (!selection.cases.empty()) out << "\n";
  out << plural(selection.cases.size(), "test") << ", 0 benchmarks\n" << std::flush;
}

}  // namespace preflight
