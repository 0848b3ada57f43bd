#include <algorithm>
#include <cstring>

#include "report.h"
#include "report_bounds.h"

namespace preflight {

namespace {

bool ascii_punctuation(char c) { return c > ' ' && c < 0x7F && std::ispunct(static_cast<unsigned char>(c)); }

// Text in a Markdown line (a heading, a table cell): every ASCII punctuation character
// backslash-escaped, so nothing in it is markup ("|" ends no cell, "<" starts no HTML),
// line ends as spaces.
std::string markdown_text(std::string_view raw) {
  std::string out;
  for (const char c : with_control_pictures(raw)) {
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (ascii_punctuation(c)) out += '\\';
    out += c;
  }
  return out;
}

// Text inside HTML, where Markdown is not read.
std::string html_text(std::string_view raw) {
  std::string out;
  for (const char c : with_control_pictures(raw)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
      case '\r':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A fenced code block holding `text` as it is: only a line of at least as many
// backticks as the fence can end it, and the fence is longer than any run in the text,
// so nothing in it can end the block, and no HTML in it is read.
std::string fenced(std::string_view raw) {
  std::string text = with_control_pictures(raw);
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
  if (text.empty() || text.back() != '\n') text += '\n';
  return fence + "\n" + text + fence + "\n";
}

// Inline code: the delimiters longer than any backtick run in the text, with spaces
// inside when the text starts or ends with a backtick.
std::string code_span(std::string_view raw) {
  std::string text = with_control_pictures(raw);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  const std::string ticks(longest_backtick_run(text) + 1, '`');
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return ticks + (pad ? " " : "") + text + (pad ? " " : "") + ticks;
}

std::string verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Failed:
      return "FAILED";
    case Verdict::TimedOut:
      return "FAILED (time limit exceeded)";
    case Verdict::Ignored:
      break;
  }
  return "ignored";
}

// The one-line reason of a failed case, leading with its cause (cause_text).
std::string reason_of(const CaseResult& r) { return cause_text(r.message, status_words(r), r.workspaces); }

// Whether `f` has a failure's block: a failed case, or a flaky one that passed (its
// first failed run's message).
bool has_block(const FinishedCase& f) {
  const CaseResult& r = f.result;
  return r.verdict == Verdict::Failed || r.verdict == Verdict::TimedOut ||
         (r.tally && r.tally->first_failed_run > 0);
}

// A failed case's block: its name, its message (quoted within `bounds`), and where
// its evidence is. The blank lines let Markdown be read between the HTML lines.
std::string failure_block(const FinishedCase& f, const ExcerptBounds& bounds) {
  const CaseResult& r = f.result;
  // Under --repeat: which run the message is from, and the tally.
  const std::string runs =
      r.tally ? run_of_text(r.repeat, r.tally->runs) + ", " + tally_text(*r.tally) : std::string();
  std::string block = "<details><summary>" + html_text(f.desc->name + runs) + "</summary>\n\n";
  block += fenced(quoted_text(r.message, "", bounds));
  // One list item per notice, as a table cell shows text: nothing in it is markup.
  if (!r.notices.empty()) block += "\n";
  for (const auto& notice : r.notices) block += "- note: " + markdown_text(notice) + "\n";
  if (!r.kept_dir.empty()) block += "\nEvidence kept in " + code_span(r.kept_dir) + "\n";
  return block + "\n</details>\n\n";
}

// A repeated case's row: its verdict (flaky when its runs disagree), how many of its
// runs passed, the first failed run's reason, and the time of all runs. What a baker
// used is per run, so the run's report has it.
std::string repeated_row(const FinishedCase& f) {
  const CaseResult& r = f.result;
  if (!r.tally) {  // an ignored case, reported once
    return "| " + markdown_text(f.desc->name) + " | " + markdown_text(verdict_word(r.verdict)) +
           " | | | |\n";
  }
  const RunTally& tally = *r.tally;
  const bool failed = r.verdict == Verdict::Failed || r.verdict == Verdict::TimedOut;
  std::string verdict = failed ? "FAILED" : "ok";
  if (tally.flaky()) verdict += " (flaky)";
  std::string runs = std::to_string(tally.passed) + " of " + std::to_string(tally.ran);
  if (tally.ran < tally.runs) runs += " (" + std::to_string(tally.runs) + " asked)";
  // A flaky case that passed (--flaky-result pass) still says why its runs failed.
  const std::string reason =
      tally.first_failed_run > 0 ? "run " + std::to_string(r.repeat) + ": " + reason_of(r) : std::string();
  return "| " + markdown_text(f.desc->name) + " | " + markdown_text(verdict) + " | " +
         markdown_text(runs) + " | " + markdown_text(reason) + " | " + seconds_3(r.time) + "s |\n";
}

// What the run judged and where it worked: one list item each, the stand-in said
// plainly, paths as code spans.
std::string facts_list(const RunFacts& facts) {
  const BakerIdentity& baker = facts.baker;
  std::string text = "- baker: " + code_span(baker.path);
  if (!baker.target.empty()) text += " -> " + code_span(baker.target);
  if (baker.standin) text += " **\u2014 this project's stand-in, not a real baker**";
  text += baker.error.empty() ? ", sha256 " + code_span(baker.sha256) + ", " +
                                    std::to_string(baker.size) + " bytes\n"
                              : ", not read: " + markdown_text(baker.error) + "\n";
  text += "- workspaces: " + code_span(facts.workspaces.dir);
  if (!facts.workspaces.fallback_reason.empty()) {
    text += ", not on the scratch volume " + code_span(facts.workspaces.scratch_volume) +
            ": it " + markdown_text(facts.workspaces.fallback_reason);
  }
  return text + "\n- suite: " + markdown_text(facts.suite + " " + facts.version) + "\n\n";
}

// The passes in question, under the table: each flaky case that passed (--flaky-result
// pass) with its tally and its first failed run's reason, and each notice that
// questions a pass (case_concern); within a quarter of the section, the rest counted.
std::string questioned_list(const std::vector<FinishedCase>& finished, const RunSummary& summary) {
  std::vector<std::string> items;
  for (const FinishedCase& f : finished) {
    const CaseResult& r = f.result;
    if (r.verdict != Verdict::Ok) continue;
    if (r.tally && r.tally->first_failed_run > 0) {
      items.push_back("- " + markdown_text(f.desc->name) + ": " +
                      markdown_text(tally_text(*r.tally) + "; run " + std::to_string(r.repeat) + " of " +
                                    std::to_string(summary.repeat) + ": " + reason_of(r)) + "\n");
    }
    for (const std::string& concern : concern_texts(r)) {
      items.push_back("- " + markdown_text(f.desc->name) + ": " + markdown_text(concern) + "\n");
    }
  }
  if (items.empty()) return "";
  std::string text = "Passed, but in question:\n\n";
  std::size_t left_out = 0;
  for (const std::string& item : items) {
    if (text.size() + item.size() > SUMMARY_MAX_BYTES / 4) {
      ++left_out;
    } else {
      text += item;
    }
  }
  if (left_out > 0) text += "- " + std::to_string(left_out) + " more not listed\n";
  return text + "\n";
}

// The run's section, at most SUMMARY_MAX_BYTES however many cases fail and whatever
// they print: rows and blocks that would not fit are counted instead.
std::string section(const std::string& suite, const RunFacts* facts,
                    const std::vector<FinishedCase>& finished, const RunSummary& summary) {
  std::string outcome = run_passed(summary) ? "ok" : "FAILED";
  if (summary.interrupted_by != 0) {
    const char* abbrev = sigabbrev_np(summary.interrupted_by);
    outcome = std::string("interrupted by SIG") + (abbrev != nullptr ? abbrev : "?");
  }
  // What the outcome proves: the checks in force, as the command line gives them.
  if (facts != nullptr && !facts->checks.empty()) {
    outcome += " \\(checks in force\\: " + code_span(checks_text(facts->checks)) + "\\)";
  }
  // A blank line first: the file may hold other steps' sections.
  std::string text = "\n## " + markdown_text(suite) + ": " + outcome + "\n\n";
  text += std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
          " failed; " + std::to_string(summary.ignored) + " ignored; " +
          std::to_string(summary.filtered_out) + " filtered out; finished in " +
          seconds_2(summary.time) + "\n\n";
  if (facts != nullptr) text += facts_list(*facts);
  if (summary.repeat > 0) {
    std::size_t flaky = 0;
    for (const CaseTally& t : summary.tallies) flaky += t.tally.flaky() ? 1 : 0;
    text += "Each case was asked to run " + plural(summary.repeat, "time") +
            ": the totals count runs; " + std::to_string(flaky) + " flaky\n\n";
  }
  if (!finished.empty() && summary.repeat > 0) {
    text += "| case | verdict | runs passed | reason | time of all runs |\n";
    text += "|---|---|--:|---|--:|\n";
  } else if (!finished.empty()) {
    text += "| case | verdict | reason | time | baker CPU | baker peak memory |\n";
    text += "|---|---|---|--:|--:|--:|\n";
  }
  if (!finished.empty()) {
    std::size_t rows_left_out = 0;
    for (const auto& f : finished) {
      const CaseResult& r = f.result;
      const bool failed = r.verdict == Verdict::Failed || r.verdict == Verdict::TimedOut;
      const std::string row = summary.repeat > 0 ? repeated_row(f) :
          "| " + markdown_text(f.desc->name) + " | " + markdown_text(verdict_word(r.verdict)) +
          " | " + (failed ? markdown_text(reason_of(r)) : "") + " | " +
          (r.verdict == Verdict::Ignored ? "" : seconds_3(r.time) + "s") + " | " +
          (r.baker ? cpu_seconds_text(*r.baker) : "") + " | " +
          (r.baker ? mebibytes_text(r.baker->max_rss) : "") + " |\n";
      // Half the section at most, so the failures have the other half.
      if (text.size() + row.size() > SUMMARY_MAX_BYTES / 2) {
        ++rows_left_out;
        continue;
      }
      text += row;
    }
    text += "\n";
    if (rows_left_out > 0) text += plural(rows_left_out, "more case") + " not listed\n\n";
  }
  text += questioned_list(finished, summary);
  std::size_t blocks_left_out = 0;
  for (const auto& f : finished) {
    if (!has_block(f)) continue;
    // As much of the message as fits what is left of the section.
    ExcerptBounds bounds = SUMMARY_QUOTE;
    std::string block = failure_block(f, bounds);
    while (text.size() + block.size() + SUMMARY_END_RESERVE > SUMMARY_MAX_BYTES &&
           bounds.whole_max > SUMMARY_QUOTE_MIN) {
      bounds = {bounds.whole_max / 2, bounds.head / 2, bounds.tail / 2};
      block = failure_block(f, bounds);
    }
    if (text.size() + block.size() + SUMMARY_END_RESERVE > SUMMARY_MAX_BYTES) {
      ++blocks_left_out;
      continue;
    }
    text += block;
  }
  if (blocks_left_out > 0) {
    text += plural(blocks_left_out, "more failed case") +
            " not shown here, to keep this summary small: see the run's console or JSON report\n";
  }
  return text;
}

}  // namespace

Reporter summary_reporter(std::ostream& out, std::string suite, const RunFacts* facts, CiFlavor ci) {
  return whole_run_reporter([sink = &out, suite = std::move(suite), facts, ci](
                                const std::vector<FinishedCase>& finished, const RunSummary& summary) {
    const std::string text = section(suite, facts, finished, summary);
    // The section may be the console too (--summary /dev/stdout): then nothing in it is
    // a command GitHub's log acts on, code blocks included (its visible form there).
    *sink << (ci == CiFlavor::Github ? github_inert(text) : text) << std::flush;
  });
}

}  // namespace preflight
