#include <ctime>

#include "report.h"
#include "report_bounds.h"

namespace preflight {

namespace {

// Text or attribute value that keeps the document well-formed whatever the baker
// printed: what XML 1.0 forbids shown as with_control_pictures does; markup characters
// escaped (so "]]>" cannot end anything); and CR, and in attributes TAB and LF, written
// as references so a parser's normalisation keeps them.
std::string xml_escaped(std::string_view raw, bool attribute) {
  const std::string text = with_control_pictures(raw);
  std::string out;
  for (const char c : text) {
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

// Where CI tools show a case's own output: the notices, one "note: TEXT" line each,
// then each kept file as "[[ATTACHMENT|PATH]]", the form CI servers read as a file to
// attach to the case. Links are not named: a server would follow them.
std::string system_out_xml(const CaseResult& r) {
  std::string text;
  for (const auto& notice : r.notices) text += "note: " + notice + "\n";
  for (const KeptFile& file : r.kept_files) {
    if (!file.link) text += "[[ATTACHMENT|" + r.kept_dir + "/" + file.path + "]]\n";
  }
  if (text.empty()) return "";
  return "      <system-out>" + xml_escaped(text, false) + "</system-out>\n";
}

void write_document(std::ostream& out, const std::string& suite,
                    const std::vector<FinishedCase>& finished, const RunSummary& summary) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const auto& f : finished) {
    if (f.result.verdict == Verdict::Failed || f.result.verdict == Verdict::TimedOut) ++failures;
    if (f.result.verdict == Verdict::Ignored) ++skipped;
  }
  const std::string counts = "tests=\"" + std::to_string(finished.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(skipped) + "\" time=\"" + seconds_3(summary.time) +
                             "\"";
  const std::string name = attr(suite);

  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"" << name << "\" " << counts << ">\n";
  out << "  <testsuite name=\"" << name << "\" " << counts << " timestamp=\""
      << utc_timestamp(summary.started_at) << "\">\n";
  for (const auto& f : finished) {
    const CaseResult& r = f.result;
    out << "    <testcase classname=\"" << name << "\" name=\"" << attr(f.desc->name)
        << "\" time=\"" << (r.verdict == Verdict::Ignored ? std::string("0") : seconds_3(r.time))
        << "\"";
    // The JUnit schema orders a case's children: properties, then skipped or failure,
    // then system-out.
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
        const std::string_view first_line = message.substr(0, message.find('\n'));
        body += std::string("      <failure type=\"") +
                (r.verdict == Verdict::TimedOut ? "timeout" : "assertion") + "\" message=\"" +
                attr(quoted_text(first_line, "", JUNIT_MESSAGE_QUOTE)) + "\">" +
                xml_escaped(quoted_text(message, "", JUNIT_FAILURE_QUOTE), false) + "</failure>\n";
        break;
      }
    }
    body += system_out_xml(r);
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

Reporter junit_reporter(std::ostream& out, std::string suite) {
  return whole_run_reporter([sink = &out, suite = std::move(suite)](
                                const std::vector<FinishedCase>& finished, const RunSummary& summary) {
    write_document(*sink, suite, finished, summary);
  });
}

}  // namespace preflight
