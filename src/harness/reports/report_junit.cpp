#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>

#include "report.h"
#include "report_bounds.h"

namespace preflight {

namespace {

// Text or attribute value that keeps the document well-formed whatever the baker
// printed: what XML 1.0 forbids shown as with_control_pictures does; markup characters
// escaped (so "]]>" cannot end anything); and CR, and in attributes TAB and LF, written
// as references so a parser's normalisation keeps them. A ":" or "#" that would be the
// first character of a line (blanks aside) is a reference too: the parsed text is the
// same, and a CI log that is shown the document (--format junit, --junit /dev/stdout)
// never sees a line of the baker's start with "::" or "##[", its commands' syntax; and
// since GitHub's runner reads "##[" anywhere in a line, the first '#' of each is a
// reference wherever it stands. Wherever the document is written: a file, too, is shown
// in a log the moment a later step prints it, and its readers see the same text.
std::string xml_escaped(std::string_view raw, bool attribute) {
  const std::string text = with_control_pictures(raw);
  std::string out;
  bool line_start = false;  // the first line follows the element's tag
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool command_hash = c == '#' && std::string_view(text).substr(i + 1, 2) == "#[";
    if ((line_start && (c == ':' || c == '#')) || command_hash) {
      out += c == ':' ? "&#58;" : "&#35;";
      line_start = false;
      continue;
    }
    line_start = (line_start && (c == ' ' || c == '\t')) || (c == '\n' && !attribute);
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string attr(std::string_view raw) { return xml_escaped(raw, true); }

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// What the baker used, under the names the JSON report gives them.
std::string properties_xml(const CaseResult& r) {
  if (!r.baker) return "";
  const BakerUse& use = *r.baker;
  const auto property = [](std::string_view name, const std::string& value) {
    return "        <property name=\"" + std::string(name) + "\" value=\"" + value + "\"/>\n";
  };
  return "      <properties>\n" + property("user_time", json_number(use.user_time)) +
         property("system_time", json_number(use.system_time)) +
         property("max_rss", std::to_string(use.max_rss)) +
         property("stdout_bytes", std::to_string(use.stdout_bytes)) +
         property("stderr_bytes", std::to_string(use.stderr_bytes)) + "      </properties>\n";
}

// What the run judged, as the test suite's properties: the version, the baker's path
// (and where its links lead, for a path with links), whether it is the stand-in, its digest and size (or why it could not be read), and
// where the workspaces went (and why not on the scratch volume), and the checks in
// force ("" for none).
std::string suite_properties_xml(const RunFacts* facts) {
  if (facts == nullptr) return "";
  const auto property = [](std::string_view name, std::string_view value) {
    return "      <property name=\"" + std::string(name) + "\" value=\"" + attr(value) + "\"/>\n";
  };
  const BakerIdentity& baker = facts->baker;
  std::string xml = "    <properties>\n" + property("version", facts->version) +
                    property("baker_path", baker.path) +
                    (baker.target.empty() ? "" : property("baker_target", baker.target)) +
                    property("baker_standin", baker.standin ? "true" : "false");
  if (baker.error.empty()) {
    xml += property("baker_sha256", baker.sha256) + property("baker_size", std::to_string(baker.size));
  } else {
    xml += property("baker_error", baker.error);
  }
  xml += property("workspaces", facts->workspaces.dir);
  if (!facts->workspaces.fallback_reason.empty()) {
    xml += property("workspaces_fallback", facts->workspaces.fallback_reason);
  }
  // As the command line gives them: one value that a dashboard shows whole.
  xml += property("checks", checks_text(facts->checks));
  return xml + "    </properties>\n";
}

// A kept name CI servers can be given to copy into a build record: the baker chose it,
// so only when plainly safe. Each part of the path is letters, digits, ".", "_", "+"
// or "-", and neither "." nor ".."; so no line end, no "]]" and no "|" can end the
// line or start another, and nothing leads out of DIR/CASE.
bool plainly_safe(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '+' || c == '-';
      if (!plain) return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// DIR/CASE as the attachment lines begin it: relative to the working directory when it
// lies under it, else absolute; nothing when DIR (the user's) holds what would end or
// split a line.
std::optional<std::string> attachment_base(const std::string& kept_dir,
                                           const std::string& working_dir) {
  // Lexically normal, so "WD/../x" is not taken for a place under WD.
  std::string base = std::filesystem::path(kept_dir).lexically_normal().native();
  if (!working_dir.empty()) {
    std::string wd = std::filesystem::path(working_dir).lexically_normal().native();
    if (wd.back() != '/') wd += '/';
    if (base.size() > wd.size() && base.compare(0, wd.size(), wd) == 0) base.erase(0, wd.size());
  }
  for (const char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '|') return std::nullopt;
  }
  if (base.find("]]") != std::string::npos || base.find("[[") != std::string::npos) {
    return std::nullopt;
  }
  return base;
}

// The kept files a CI server is told to attach, the one that explains most first (one
// server shows only the first): the baker's stderr when a check of its finished run
// failed, else its stdout when stderr is empty, else result.json (a time limit, a case
// that could not judge the baker, a pass). Then the rest of what the suite wrote itself
// (result.json, stderr, stdout, command), then the first ATTACHED_KEPT_MAX of the
// baker's and the archives' files in name order whose names are plainly safe and at
// most ATTACHED_PATH_MAX bytes; `not_attached` counts the kept files left out. Links
// are never named: a server would follow them.
std::vector<std::string> attachments(const CaseResult& r, std::size_t& not_attached) {
  const auto kept = [&r](std::string_view name) -> const KeptFile* {
    for (const KeptFile& file : r.kept_files) {
      if (file.path == name && !file.link) return &file;
    }
    return nullptr;
  };
  std::vector<std::string> names;
  const bool baker_verdict = r.verdict == Verdict::Failed && r.judged && r.baker;
  if (baker_verdict) {
    const KeptFile* err = kept("stderr");
    const KeptFile* out = kept("stdout");
    if (err != nullptr && err->size > 0) {
      names.emplace_back("stderr");
    } else if (out != nullptr && out->size > 0) {
      names.emplace_back("stdout");
    }
  }
  constexpr std::string_view OWN[] = {"result.json", "stderr", "stdout", "command"};
  for (const std::string_view name : OWN) {
    if (kept(name) != nullptr && std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }
  std::size_t attached = 0;
  not_attached = 0;
  for (const KeptFile& file : r.kept_files) {
    if (file.link || std::find(std::begin(OWN), std::end(OWN), file.path) != std::end(OWN)) continue;
    if (attached < ATTACHED_KEPT_MAX && file.path.size() <= ATTACHED_PATH_MAX && plainly_safe(file.path)) {
      names.push_back(file.path);
      ++attached;
    } else {
      ++not_attached;
    }
  }
  return names;
}

// A notice as <system-out> shows it: on one line (LF and CR as their control pictures),
// and with no "[[" that a CI server could read as the start of an attachment, anywhere
// in the line ("[ [" instead): notices quote paths whose names a baker chose.
std::string notice_line(std::string_view notice) {
  std::string out;
  out.reserve(notice.size());
  for (const char c : notice) {
    if (c == '\n') {
      out += "\xE2\x90\x8A";  // U+240A
    } else if (c == '\r') {
      out += "\xE2\x90\x8D";  // U+240D
    } else {
      if (c == '[' && !out.empty() && out.back() == '[') out += ' ';
      out += c;
    }
  }
  return out;
}

// Where CI tools show a case's own output: `text` first, then the notices, one
// "note: TEXT" line each (notice_line), then each attachment as "[[ATTACHMENT|PATH]]", the form CI
// servers read as a file to attach to the case, and "N more kept files not attached"
// when attachments() left any out.
std::string system_out_xml(const CaseResult& r, const std::string& working_dir,
                           std::string text = {}) {
  for (const auto& notice : r.notices) text += "note: " + notice_line(notice) + "\n";
  if (!r.kept_dir.empty()) {
    if (const auto base = attachment_base(r.kept_dir, working_dir)) {
      std::size_t not_attached = 0;
      for (const std::string& name : attachments(r, not_attached)) {
        text += "[[ATTACHMENT|" + *base + "/" + name + "]]\n";
      }
      if (not_attached != 0) text += std::to_string(not_attached) + " more kept files not attached\n";
    }
  }
  if (text.empty()) return "";
  return "      <system-out>" + xml_escaped(text, false) + "</system-out>\n";
}

// "[baker: WORDS] " before a headline whose message quotes a raw status; "" without words.
std::string baker_end_prefix(const std::string& words) {
  return words.empty() ? "" : "[baker: " + words + "] ";
}

// A failed case that could not judge the baker: JUnit's <error>, as against <failure>.
// A repeated case any of whose runs failed a check of the baker is a verdict against it,
// whatever run failed first.
bool unjudged(const CaseResult& r) {
  return r.verdict == Verdict::Failed && !r.judged && !(r.tally && r.tally->failed > 0);
}

// The type attribute of a failure or error.
const char* failure_type(Verdict verdict, bool judged, int interrupted_by) {
  return verdict == Verdict::TimedOut ? "timeout"
         : interrupted_by != 0        ? "interrupted"
         : !judged                    ? "not_judged"
                                      : "assertion";
}

// One failed run of a repeated case, as the elements CI servers read reruns from
// (Maven Surefire's, which Jenkins and the JUnit readers of other tools follow):
// rerunFailure or rerunError after the first failed run of a case that failed, and
// flakyFailure or flakyError for each failed run of a flaky case that passed, which
// Surefire writes for a test that passed on a rerun. The message attribute says which
// run (and how its baker ended, in words, when the message quotes a raw status), the
// stackTrace holds its message.
std::string failed_run_xml(const FailedRun& run, std::size_t repeat, bool passed) {
  const char* element = passed ? (run.judged ? "flakyFailure" : "flakyError")
                               : (run.judged ? "rerunFailure" : "rerunError");
  const std::string_view message = run.message;
  const std::string headline = "run " + std::to_string(run.run) + " of " + std::to_string(repeat) +
                               ": " + baker_end_prefix(run.baker_end) +
                               std::string(message.substr(0, message.find('\n')));
  return "      <" + std::string(element) + " type=\"" +
         failure_type(run.verdict, run.judged, run.interrupted_by) + "\" message=\"" +
         attr(quoted_text(headline, "", JUNIT_MESSAGE_QUOTE)) + "\"><stackTrace>" +
         xml_escaped(run.message, false) + "</stackTrace></" + element + ">\n";
}

// A case run --repeat N times: one testcase, as for a case run once, with the time of
// all its runs and its tally as properties. A case that failed (a flaky one too, under
// --flaky-result fail) has a <failure> (<error> when no run of it failed a check of the
// baker, and its first failed run could not judge it) with its first failed run's
// message, and each later failed run as a rerunFailure: every reader counts it failed.
// A flaky case that passed (--flaky-result pass) has no <failure>, and each failed run,
// the first included, as a flakyFailure: it passed on a rerun, as readers read that
// form. The system-out says the tally and which run's evidence was kept, then the
// notices and attachments as for any case.
std::string repeated_case_xml(const std::string& suite, const FinishedCase& f,
                              const std::string& working_dir, std::size_t repeat) {
  const CaseResult& r = f.result;
  const RunTally& tally = *r.tally;
  const auto property = [](std::string_view name, const std::string& value) {
    return "        <property name=\"" + std::string(name) + "\" value=\"" + value + "\"/>\n";
  };
  std::string body = "      <properties>\n" + property("runs", std::to_string(tally.runs)) +
                     property("ran", std::to_string(tally.ran)) +
                     property("passed_runs", std::to_string(tally.passed)) +
                     property("failed_runs", std::to_string(tally.ran - tally.passed)) +
                     property("flaky", tally.flaky() ? "true" : "false");
  if (tally.first_failed_run > 0) {
    body += property("first_failed_run", std::to_string(tally.first_failed_run));
  }
  if (tally.kept_run > 0) body += property("kept_run", std::to_string(tally.kept_run));
  body += "      </properties>\n";
  const bool flaky = tally.flaky();
  const bool failed = r.verdict == Verdict::Failed || r.verdict == Verdict::TimedOut;
  const std::string_view message = r.message;
  const std::string first = "run " + std::to_string(tally.first_failed_run) + " of " + std::to_string(repeat) + ": ";
  const FailedRun first_run{tally.first_failed_run, tally.first_failed_verdict, r.judged, r.interrupted_by,
                            quoted_text(message, "", REPEAT_FAILURE_QUOTE), status_words(r)};
  if (failed) {
    const char* element = unjudged(r) ? "error" : "failure";
    const std::string_view first_line = message.substr(0, message.find('\n'));
    const std::string headline = (flaky ? tally_text(tally) + "; " : std::string()) + first +
                                 baker_end_prefix(status_words(r)) + std::string(first_line);
    body += "      <" + std::string(element) + " type=\"" +
            (flaky ? "flaky" : failure_type(r.verdict, r.judged, r.interrupted_by)) +
            "\" message=\"" + attr(quoted_text(headline, "", JUNIT_MESSAGE_QUOTE)) + "\">" +
            xml_escaped(first + tally_text(tally) + "\n" +
                            quoted_text(message, "", JUNIT_FAILURE_QUOTE),
                        false) +
            "</" + element + ">\n";
    for (const FailedRun& run : tally.later_failures) body += failed_run_xml(run, repeat, false);
  } else if (tally.first_failed_run > 0) {
    body += failed_run_xml(first_run, repeat, true);
    for (const FailedRun& run : tally.later_failures) body += failed_run_xml(run, repeat, true);
  }
  std::string lead = tally_text(tally) + "\n";
  if (tally.later_failures_left_out > 0) {
    lead += plural(tally.later_failures_left_out, "more failed run") +
            " not listed here: the JSON report has every run\n";
  }
  if (tally.kept_run > 0) lead += "evidence kept of run " + std::to_string(tally.kept_run) + "\n";
  body += system_out_xml(r, working_dir, lead);
  return "    <testcase classname=\"" + suite + "\" name=\"" + attr(f.desc->name) + "\" time=\"" +
         seconds_3(r.time) + "\">\n" + body + "    </testcase>\n";
}

void write_document(std::ostream& out, const std::string& suite, const std::string& working_dir,
                    const RunFacts* facts, const std::vector<FinishedCase>& finished,
                    const RunSummary& summary) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  for (const auto& f : finished) {
    if (unjudged(f.result)) {
      ++errors;
    } else if (f.result.verdict == Verdict::Failed || f.result.verdict == Verdict::TimedOut) {
      ++failures;
    }
    if (f.result.verdict == Verdict::Ignored) ++skipped;
  }
  const std::string counts = "tests=\"" + std::to_string(finished.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"" +
                             std::to_string(skipped) + "\" time=\"" + seconds_3(summary.time) +
                             "\"";
  const std::string name = attr(suite);

  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"" << name << "\" " << counts << ">\n";
  out << "  <testsuite name=\"" << name << "\" " << counts << " timestamp=\""
      << utc_timestamp(summary.started_at) << "\">\n";
  out << suite_properties_xml(facts);
  for (const auto& f : finished) {
    const CaseResult& r = f.result;
    if (r.tally) {
      out << repeated_case_xml(name, f, working_dir, summary.repeat);
      continue;
    }
    out << "    <testcase classname=\"" << name << "\" name=\"" << attr(f.desc->name)
        << "\" time=\"" << (r.verdict == Verdict::Ignored ? std::string("0") : seconds_3(r.time))
        << "\"";
    // The JUnit schema orders a case's children: properties, then skipped, failure or
    // error, then system-out.
    if (r.verdict == Verdict::Ignored) {
      out << "><skipped";
      if (!r.message.empty()) out << " message=\"" << attr(r.message) << "\"";
      out << "/></testcase>\n";
      continue;
    }
    std::string body = properties_xml(r);
    switch (r.verdict) {
      case Verdict::Ok:
      case Verdict::Ignored:
        break;
      case Verdict::Failed:
      case Verdict::TimedOut: {
        const std::string_view message = r.message;
        const char* element = unjudged(r) ? "error" : "failure";
        const char* type = r.verdict == Verdict::TimedOut ? "timeout"
                           : r.interrupted_by != 0        ? "interrupted"
                           : unjudged(r)                  ? "not_judged"
                                                          : "assertion";
        // The headline: the first line, after the baker's end in words when it quotes
        // a raw status.
        const std::string_view first_line = message.substr(0, message.find('\n'));
        body += "      <" + std::string(element) + " type=\"" + type + "\" message=\"" +
                attr(baker_end_prefix(status_words(r)) + quoted_text(first_line, "", JUNIT_MESSAGE_QUOTE)) +
                "\">" +
                xml_escaped(quoted_text(message, "", JUNIT_FAILURE_QUOTE), false) + "</" + element +
                ">\n";
        break;
      }
    }
    body += system_out_xml(r, working_dir);
    out << (body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n");
  }
  // Where CI tools show the suite's own output, like a case's notices.
  if (summary.stopped_processes > 0) {
    out << "    <system-out>" << stopped_processes_text(summary.stopped_processes)
        << "\n</system-out>\n";
  }
  out << "  </testsuite>\n</testsuites>\n" << std::flush;
}

}  // namespace

Reporter junit_reporter(std::ostream& out, std::string suite, std::string working_dir,
                        const RunFacts* facts) {
  return whole_run_reporter([sink = &out, suite = std::move(suite),
                             working_dir = std::move(working_dir), facts](
                                const std::vector<FinishedCase>& finished, const RunSummary& summary) {
    write_document(*sink, suite, working_dir, facts, finished, summary);
  });
}

}  // namespace preflight
