#include <memory>
#include <utility>

#include "report.h"

namespace preflight {

namespace {

struct TerseState {
  std::ostream& out;
  ConsoleStyle style;
  // Progress marks stand on the current line; a line of text must start a new one.
  bool mid_line = false;
};

void end_line(TerseState& state) {
  if (state.mid_line) state.out << "\n";
  state.mid_line = false;
}

}  // namespace

Reporter terse_reporter(std::ostream& out, ConsoleStyle style) {
  auto state = std::make_shared<TerseState>(TerseState{out, std::move(style)});
  Reporter reporter{
      .run_started =
          [state](std::size_t count) {
            state->out << facts_text(state->style)
                       << (state->style.repeat > 0 ? repeat_running_text(count, state->style.repeat)
                                                   : running_text(count))
                       << std::flush;
          },
      .case_started = [](const CaseDescriptor&) {},
      .long_running =
          [state](const CaseDescriptor& desc, std::chrono::duration<double> threshold) {
            end_line(*state);
            state->out << long_running_text(desc, threshold) << std::flush;
          },
      .case_finished =
          [state](const CaseDescriptor& desc, const CaseResult& result) {
            // Under --repeat each run had its mark; the case's tally closes the run, and
            // only says where the evidence its runs left was kept.
            if (result.tally) {
              if (const std::string kept = evidence_text(desc, result, state->style); !kept.empty()) {
                end_line(*state);
                state->out << kept << std::flush;
              }
              return;
            }
            const bool color = state->style.color;
            switch (result.verdict) {
              case Verdict::Ok:
                state->out << paint(".", GREEN, color);
                state->mid_line = true;
                break;
              case Verdict::Ignored:
                state->out << paint("i", YELLOW, color);
                state->mid_line = true;
                break;
              case Verdict::Failed:
              case Verdict::TimedOut:
                end_line(*state);
                state->out << desc.name
                           << (result.repeat > 0 ? run_of_text(result.repeat, state->style.repeat)
                                                 : "")
                           << " --- " << paint("FAILED", RED, color) << "\n";
                break;
            }
            const std::string kept = result.repeat > 0 ? "" : evidence_text(desc, result, state->style);
            if (!result.notices.empty() || !kept.empty()) {
              end_line(*state);
              state->out << notices_text(desc, result, state->style) << kept;
            }
            state->out << std::flush;
          },
      .run_finished =
          [state](const RunSummary& summary) {
            state->mid_line = false;  // the summary starts with a line feed of its own
            write_console_summary(state->out, summary, state->style);
          },
      .repeat_started = [](const CaseDescriptor&, std::size_t) {},
  };
  // Each run of a repeated case gets the mark a case gets (a failed one says which run).
  reporter.repeat_finished = reporter.case_finished;
  return reporter;
}

void list_terse(std::ostream& out, const Selection& selection) {
  for (const auto& selected : selection.cases) out << selected.desc->name << ": test\n";
  out << std::flush;
}

}  // namespace preflight
