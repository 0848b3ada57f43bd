#include "quote.h"
#include "report.h"

namespace preflight {

namespace {

std::string json_seconds(std::chrono::duration<double> time) { return json_number(time.count()); }

std::string baker_path_member(const CaseResult& result) {
  return result.baker_path.empty() ? "" : R"(, "baker_path": )" + quoted(result.baker_path);
}

// What the baker used, as "baker": {...}, and how it ended, or only its path (if any)
// when it did not run to its end.
std::string baker_member(const CaseResult& result) {
  if (!result.baker) return baker_path_member(result);
  const BakerUse& use = *result.baker;
  return R"(, "baker": {"user_time": )" + json_number(use.user_time) + R"(, "system_time": )" +
         json_number(use.system_time) + R"(, "max_rss": )" + std::to_string(use.max_rss) +
         R"(, "stdout_bytes": )" + std::to_string(use.stdout_bytes) + R"(, "stderr_bytes": )" +
         std::to_string(use.stderr_bytes) + R"(}, "wait_status": )" + std::to_string(use.status) +
         R"(, "baker_end": )" + quoted(wait_status_text(use.status)) + baker_path_member(result);
}

// The checks in force: [{"option": "--repeat", "value": "20"}, {"option":
// "--check-reproducible", "value": null}], [] for a plain run.
std::string checks_json(const std::vector<CheckInForce>& checks) {
  std::string text = "[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(R"({"option": )") + quoted(checks[i].option) +
            R"(, "value": )" + (checks[i].value ? quoted(*checks[i].value) : "null") + "}";
  }
  return text + "]";
}

// What the run judged, for the suite's start event: the version, the baker's path (and
// where its links lead, for a path with links), whether it is the stand-in, its digest and size (null when it could not be read, and
// then why), where the workspaces go (with why not on the scratch volume, or null), and
// the checks in force.
std::string facts_members(const RunFacts* facts) {
  if (facts == nullptr) return "";
  const BakerIdentity& baker = facts->baker;
  const bool read = baker.error.empty();
  const WorkspacePlace& place = facts->workspaces;
  return R"(, "version": )" + quoted(facts->version) + R"(, "baker_path": )" + quoted(baker.path) +
         (baker.target.empty() ? "" : R"(, "baker_target": )" + quoted(baker.target)) +
         R"(, "baker_standin": )" + (baker.standin ? "true" : "false") + R"(, "baker_sha256": )" +
         (read ? quoted(baker.sha256) : "null") + R"(, "baker_size": )" +
         (read ? std::to_string(baker.size) : "null") + R"(, "baker_error": )" +
         (read ? "null" : quoted(baker.error)) + R"(, "workspaces": )" + quoted(place.dir) +
         R"(, "workspaces_fallback": )" +
         (place.fallback_reason.empty() ? "null" : quoted(place.fallback_reason)) +
         R"(, "checks": )" + checks_json(facts->checks);
}

void line(std::ostream& out, const std::string& object) {
  out << "{ " << object << " }\n" << std::flush;
}

// `, "notices": [...]` and `, "concerns": [...]` (those of them that question a pass),
// each only when there are any, so the usual events stay as they were.
std::string notices_members(const CaseResult& result) {
  const auto list = [](std::string_view name, const std::vector<std::string>& texts) {
    if (texts.empty()) return std::string();
    std::string text = ", \"" + std::string(name) + "\": [";
    for (std::size_t i = 0; i < texts.size(); ++i) text += (i == 0 ? "" : ", ") + quoted(texts[i]);
    return text + "]";
  };
  return list("notices", result.notices) + list("concerns", concern_texts(result));
}

// A repeated case's tally, after its last run's event: the verdict it comes to (a flaky
// case's under --flaky-result), the tally in words ("flaky, passed 3 of 5 runs"), the
// counts, which run failed first and whose evidence was kept (0: none), the time of all
// runs, the notices with the runs that gave them.
std::string tally_object(const CaseDescriptor& desc, const CaseResult& result) {
  const RunTally& tally = *result.tally;
  const bool failed = result.verdict == Verdict::Failed || result.verdict == Verdict::TimedOut;
  std::string object = R"("type": "test", "name": )" + quoted(desc.name) +
                       R"(, "event": "tally", "verdict": )" + (failed ? R"("failed")" : R"("ok")") +
                       R"(, "tally_text": )" + quoted(tally_text(tally)) +
                       R"(, "runs": )" + std::to_string(tally.runs) +
                       R"(, "ran": )" + std::to_string(tally.ran) + R"(, "passed": )" +
                       std::to_string(tally.passed) + R"(, "failed": )" +
                       std::to_string(tally.failed) + R"(, "not_judged": )" +
                       std::to_string(tally.not_judged) + R"(, "flaky": )" +
                       (tally.flaky() ? "true" : "false") + R"(, "first_failed_run": )" +
                       std::to_string(tally.first_failed_run) + R"(, "kept_run": )" +
                       std::to_string(tally.kept_run) + R"(, "exec_time": )" +
                       json_seconds(result.time);
  return object + notices_members(result);
}

// Under --repeat, at the end of the suite's event: N, and how many cases were flaky;
// "passed" and "failed" then count runs.
std::string repeat_members(const RunSummary& summary) {
  if (summary.repeat == 0) return "";
  std::size_t flaky = 0;
  for (const CaseTally& t : summary.tallies) flaky += t.tally.flaky() ? 1 : 0;
  return R"(, "repeat": )" + std::to_string(summary.repeat) + R"(, "flaky": )" +
         std::to_string(flaky);
}

}  // namespace

Reporter json_reporter(std::ostream& out, const RunFacts* facts) {
  // The stream outlives the reporter, as for every format.
  std::ostream* sink = &out;
  Reporter reporter{
      .run_started =
          [sink, facts](std::size_t count) {
            line(*sink, R"("type": "suite", "event": "started", "test_count": )" +
                            std::to_string(count) + facts_members(facts));
          },
      .case_started =
          [sink](const CaseDescriptor& desc) {
            line(*sink, R"("type": "test", "event": "started", "name": )" + quoted(desc.name));
          },
      // The notice is for people watching a console; a machine has the times.
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished =
          [sink](const CaseDescriptor& desc, const CaseResult& result) {
            // Under --repeat, after the case's last run: its tally.
            if (result.tally) return line(*sink, tally_object(desc, result));
            std::string object =
                R"("type": "test", "name": )" + quoted(desc.name) + R"(, "event": )";
            switch (result.verdict) {
              case Verdict::Ok:
                object += R"("ok", "exec_time": )" + json_seconds(result.time);
                break;
              case Verdict::Failed:
              case Verdict::TimedOut:
                object += R"("failed", "exec_time": )" + json_seconds(result.time) +
                          R"(, "stdout": )" + quoted(result.message);
                if (result.verdict == Verdict::TimedOut)
                  object += R"(, "reason": "time limit exceeded")";
                if (result.interrupted_by != 0) object += R"(, "reason": "interrupted")";
                object += std::string(R"(, "judged": )") + (result.judged ? "true" : "false");
                break;
              case Verdict::Ignored:
                object += R"("ignored")";
                if (!result.message.empty())
                  object += R"(, "message": )" + quoted(result.message);
                break;
            }
            if (result.started_at) {
              object += R"(, "started_at": )" + quoted(iso_utc_text(*result.started_at));
            }
            object += baker_member(result);
            object += notices_members(result);
            // Under --repeat, a run's event (repeat_finished): which run.
            if (result.repeat > 0) object += R"(, "run": )" + std::to_string(result.repeat);
            line(*sink, object);
          },
      .run_finished =
          [sink](const RunSummary& summary) {
            const bool ok = run_passed(summary);
            line(*sink,
                 std::string(R"("type": "suite", "event": )") + (ok ? R"("ok")" : R"("failed")") +
                     R"(, "passed": )" + std::to_string(summary.passed) + R"(, "failed": )" +
                     std::to_string(summary.failed) + R"(, "ignored": )" +
                     std::to_string(summary.ignored) + R"(, "measured": 0, "filtered_out": )" +
                     std::to_string(summary.filtered_out) + R"(, "exec_time": )" +
                     json_seconds(summary.time) +
                     // Only when there were any, so the usual event stays as it was.
                     (summary.stopped_processes > 0
                          ? R"(, "stopped_processes": )" +
                                std::to_string(summary.stopped_processes)
                          : std::string()) +
                     repeat_members(summary));
          },
      .repeat_started =
          [sink](const CaseDescriptor& desc, std::size_t run) {
            line(*sink, R"("type": "test", "event": "started", "name": )" + quoted(desc.name) +
                            R"(, "run": )" + std::to_string(run));
          },
  };
  // Each run of a repeated case ends with the event a case ends with, and its number.
  reporter.repeat_finished = reporter.case_finished;
  return reporter;
}

void list_json(std::ostream& out, const Selection& selection) {
  line(out, R"("type": "suite", "event": "discovery")");
  std::size_t ignored = 0;
  for (const auto& selected : selection.cases) {
    const CaseDescriptor& desc = *selected.desc;
    if (selected.ignored) ++ignored;
    const char* reason =
        selected.ignored && desc.ignore_reason != nullptr ? desc.ignore_reason : "";
    line(out, R"("type": "test", "event": "discovered", "name": )" + quoted(desc.name) +
                  R"(, "ignore": )" + (selected.ignored ? "true" : "false") +
                  R"(, "ignore_message": )" + quoted(reason) + R"(, "source_path": )" +
                  quoted(desc.source.file != nullptr ? desc.source.file : "") +
                  R"(, "start_line": )" + std::to_string(desc.source.start_line) +
                  R"(, "start_col": )" + std::to_string(desc.source.start_col) +
                  R"(, "end_line": )" + std::to_string(desc.source.end_line) + R"(, "end_col": )" +
                  std::to_string(desc.source.end_col));
  }
  const std::string tests = std::to_string(selection.cases.size());
  line(out, R"("type": "suite", "event": "completed", "tests": )" + tests +
                R"(, "benchmarks": 0, "total": )" + tests + R"(, "ignored": )" +
                std::to_string(ignored));
}

}  // namespace preflight
