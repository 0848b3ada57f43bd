#include <algorithm>
#include <ctime>
#include <memory>

#include "report.h"
#include "utf8.h"

namespace preflight {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Text or attribute value that keeps the document well-formed whatever the baker
// printed: markup characters escaped (so "]]>" cannot end anything); C0 controls,
// which XML 1.0 forbids apart from TAB, LF and CR, shown as their Unicode control
// pictures (U+0000 as U+2400, U+001B as U+241B), so a reader still sees which
// byte it was; the noncharacters U+FFFE and U+FFFF, also forbidden, replaced by
// U+FFFD; and CR, and in attributes TAB and LF, written as references so a parser's
// normalisation keeps them.
std::string xml_escaped(std::string_view raw, bool attribute) {
  const std::string text = decode_lossy(raw);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
          // U+2400 + byte, in UTF-8: E2 90 80+byte.
          out += "\xE2\x90";
          out += static_cast<char>(0x80 + byte);
        } else if (std::string_view(text).substr(i, 2) == "\xEF\xBF" && i + 2 < text.size() &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
          out += REPLACEMENT;  // U+FFFE or U+FFFF
          i += 2;
        } else {
          out += c;
        }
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

struct Finished {
  const CaseDescriptor* desc;
  CaseResult result;
};

void write_document(std::ostream& out, const std::string& suite, std::vector<Finished> finished,
                    const RunSummary& summary) {
  std::stable_sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) {
    return a.result.position < b.result.position;
  });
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
    // Notices go where CI tools show a case's own output, after any failure.
    std::string system_out;
    for (const auto& notice : r.notices) system_out += "note: " + notice + "\n";
    if (!system_out.empty()) {
      system_out = "      <system-out>" + xml_escaped(system_out, false) + "</system-out>\n";
    }
    switch (r.verdict) {
      case Verdict::Ok:
        out << (system_out.empty() ? "/>\n" : ">\n" + system_out + "    </testcase>\n");
        break;
      case Verdict::Ignored:
        out << "><skipped";
        if (!r.message.empty()) out << " message=\"" << attr(r.message) << "\"";
        out << "/></testcase>\n";
        break;
      case Verdict::Failed:
      case Verdict::TimedOut: {
        const std::string_view message = r.message;
        out << ">\n      <failure type=\""
            << (r.verdict == Verdict::TimedOut ? "timeout" : "assertion") << "\" message=\""
            << attr(message.substr(0, message.find('\n'))) << "\">" << xml_escaped(message, false)
            << "</failure>\n"
            << system_out << "    </testcase>\n";
        break;
      }
    }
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
  auto finished = std::make_shared<std::vector<Finished>>();
  return Reporter{
      .run_started = [](std::size_t) {},
      .case_started = [](const CaseDescriptor&) {},
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished =
          [finished](const CaseDescriptor& desc, const CaseResult& result) {
            finished->push_back({&desc, result});
          },
      .run_finished =
          [finished, sink = &out, suite = std::move(suite)](const RunSummary& summary) {
            write_document(*sink, suite, *finished, summary);
          },
  };
}

}  // namespace preflight
