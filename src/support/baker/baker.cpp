#include "baker.h"

#include <algorithm>
#include <optional>

#include "case_fixtures.h"
#include "case_report.h"
#include "check.h"
#include "evidence.h"
#include "excerpt.h"
#include "program_file.h"
#include "sandbox.h"

extern char** environ;

namespace preflight {

namespace {

constexpr std::string_view CONTEXT = "spawn ridgecast";

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Spilling only when a keep may need the stream, and no more of it than the keep
// keeps: half of its cap for each stream.
Capture baker_capture(const std::filesystem::path& out, const std::vector<std::string>& watched) {
  const CaseReport* report = current_case_report();
  if (report == nullptr || !report->keep) return head_and_tail(watched);
  const std::filesystem::path workspace = out.parent_path();
  return spilling(workspace.empty() ? "." : workspace.native(), watched, report->keep->max_bytes / 2);
}

// Hermetic: the signs of a wall are watched for beside the case's own terms, as the
// bytes come, so they cost no further pass over the output.
std::vector<std::string> with_wall_signs(std::vector<std::string> watched) {
  for (const WallSign& sign : WALL_SIGNS) watched.emplace_back(sign.printed);
  return watched;
}

void note_walls_met(CaseReport& report, const BakerRun& run) {
  for (const WallSign& sign : WALL_SIGNS) {
    const bool printed = contains(run.stdout_capture, sign.printed, "search baker output") ||
                         contains(run.stderr_capture, sign.printed, "search baker output");
    bool noted = false;
    for (const WallSign* met : report.walls_met) noted = noted || met == &sign;
    if (printed && !noted) report.walls_met.push_back(&sign);
  }
}

// `environment` without the variables named in `withheld`.
std::vector<std::string> without(std::vector<std::string> environment,
                                 const std::vector<std::string>& withheld) {
  std::erase_if(environment, [&withheld](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(withheld.begin(), withheld.end(), name) != withheld.end();
  });
  return environment;
}

// The suite's own environment, as a baker inherits it.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace

BakerUse baker_use(const BakerRun& run) {
  constexpr std::uint64_t KIB = 1024;  // Linux gives ru_maxrss in KiB
  return {seconds_of(run.rusage.ru_utime), seconds_of(run.rusage.ru_stime),
          static_cast<std::uint64_t>(run.rusage.ru_maxrss) * KIB, run.stdout_capture.size,
          run.stderr_capture.size, run.status};
}

std::string quoted_baker_stream(const Capture& stream, std::string_view name) {
  return quoted_stream(stream, kept_path(name), CONTEXT);
}

BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out, const std::vector<std::string>& watched,
                      const ChildConditions& conditions) {
  std::vector<std::string> arguments = baker_arguments(dat_dir, out);
  if (CaseReport* report = current_case_report()) report->baker_path = baker;
  const CaseReport* settings = current_case_report();
  std::optional<Sandbox> sandbox;
  if (settings != nullptr && settings->sandbox != nullptr) {
    sandbox = make_sandbox(*settings->sandbox, baker, dat_dir.native(), out.native());
    // A varied bake's own HOME: hidden by the private /tmp or closed by the read-only
    // system otherwise. Its environment is the varied one (spawn_child).
    sandbox->home = conditions.home;
    // Its private /tmp, /var/tmp and home directory, beside out in the workspace, where
    // what it leaves can be listed and goes with the workspace.
    make_private_dirs(*sandbox, out.parent_path().native());
  }
  // Whatever environment the baker would start with (varied, the sandbox's, or the
  // suite's own), the withheld variables are not in it.
  ChildConditions started_with = conditions;
  if (settings != nullptr && !settings->withheld_variables.empty()) {
    const std::vector<std::string>& withheld = settings->withheld_variables;
    if (started_with.environment) {
      started_with.environment = without(std::move(*started_with.environment), withheld);
    } else if (sandbox) {
      sandbox->environment = without(std::move(sandbox->environment), withheld);
    } else {
      started_with.environment = without(inherited_environment(), withheld);
    }
  }
  const std::vector<std::string> terms = sandbox ? with_wall_signs(watched) : watched;
  // The file the run opened and digested, when this is its baker; else opened here.
  std::optional<ProgramFile> opened_here;
  const ProgramFile* file = settings != nullptr ? settings->baker_file : nullptr;
  if (file == nullptr || file->path != baker) file = &opened_here.emplace(open_program_file(baker));
  StartOptions options;
  options.sandbox = sandbox ? &*sandbox : nullptr;
  options.conditions = started_with;
  options.file = file;
  BakerRun run = run_streamed(baker, arguments, CONTEXT, baker_capture(out, terms), baker_capture(out, terms),
                              options);
  if (CaseReport* report = current_case_report()) {
    if (sandbox) {
      note_walls_met(*report, run);
      // Evidence that the baker is not pure, on a pass and a failure alike.
      if (std::string stray = stray_files_notice(*sandbox); !stray.empty()) case_concern(std::move(stray));
    }
    report->baker = baker_use(run);
    // Only when a keep may need them; a spilled stream is shared, not copied.
    if (report->keep) {
      report->baker_call =
          BakerCall{baker, std::move(arguments), run.status, run.stdout_capture, run.stderr_capture};
    }
  }
  if (run.cancelled) {
    fail(std::string(CONTEXT) + ": cancelled; stdout=" + quoted_baker_stream(run.stdout_capture, "stdout") +
         " stderr=" + quoted_baker_stream(run.stderr_capture, "stderr"));
  }
  // Written in place while it ran (or in the instant before its exec): what ran may not
  // be what the run's first line names.
  if (program_file_changed(*file)) fail(changed_after_digest_text(CONTEXT, baker), FailureKind::NotJudged);
  return run;
}

std::string exit_status_text(int status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(status) + "))";
}

}  // namespace preflight
