/*
 * Bakes a case's archives a second time under deliberately changed conditions and fails the case
 * when the two out/ trees differ. It does nothing unless the current case report asks for the
 * check. The order matters: the second workspace is set up first because the conditions name a
 * home below it, and the clock is moved or waited out before the baker runs. Equal trees end in a
 * notice or a concern. A difference starts the cause search in a further workspace, and its
 * verdicts open the failure message. An empty clock library means that the clock cannot be moved,
 * which changes the bake's environment, the wait and the wording.
 */
#include "check_reproducible.h"

#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>

#include "baker.h"
#include "cancel.h"
#include "case_report.h"
#include "cause_search.h"
#include "check.h"
#include "clock_move.h"
#include "evidence.h"
#include "excerpt.h"
#include "files.h"
#include "sandbox.h"
#include "tree_compare.h"
#include "utf8.h"
#include "varied_conditions.h"
#include "wait_status.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "second bake";

// "0.62 s".
std::string seconds_text(std::chrono::duration<double> time) {
  // snprintf stops at the buffer's 32 bytes and terminates the text, so a huge value is cut short,
  // not written past the end.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f s", time.count());
  return buffer;
}

// "256 MiB", or "1000 bytes" for a size that is not a whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  // 268435456 is 256 times 1048576 with no remainder and gives "256 MiB"; 1572864 leaves a
  // remainder and is printed in bytes, so no size is rounded. Zero gives "0 MiB".
  return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

// What the pass notice says was varied: "the workspace path, the environment, the time
// zone, the locale (C.UTF-8), the umask, the home directory and the clock (400 days, 5 h
// 7 min 13 s ahead)".
std::string varied_list(const VariedConditions& conditions) {
  return "the workspace path, the environment, the time zone, the locale (" +
         (conditions.locale.empty() ? std::string("empty") : conditions.locale) +
         "), the umask, the home directory and " +
         (conditions.clock.library.empty() ? std::string("the time (a later second)")
                                           : "the clock (" + shift_text(CLOCK_SHIFT) + " ahead)");
}

// "out/NAME", the name as the reports can show it.
std::string out_path(const std::string& path) { return "out/" + decode_lossy(path); }

// The line that says how the causes were found, with what kept some from being found.
std::string search_text(const CauseSearch& search) {
  // The count includes bakes that did not exit 0; their notes follow, after semicolons.
  std::string text = "what each follows, from " + std::to_string(search.bakes) +
                     " more bakes (two with nothing varied, then each variation alone" +
                     (search.clock_held ? ", every clock held to the first bake's)" : ")");
  for (const std::string& note : search.notes) text += "; " + note;
  return text;
}

}  // namespace

void check_reproducible(const std::string& baker, const FirstBake& first,
                        const std::function<TempDirOrPath()>& new_workspace, SecondBake& second) {
  const CaseReport* report = current_case_report();
  if (report == nullptr || !report->check_reproducible) return;
  // Checked before a second workspace is asked for, so a case already cancelled does not start
  // one.
  stop_if_cancelled(CONTEXT);
  second.set_up(new_workspace());
  write_archives(second.root() / "dat_dir", first.archives);
  // A hermetic first bake had the sandbox's environment: the second varies that one.
  const SandboxSettings* sandbox = report->sandbox;
  // The starting environment has to be the one the first bake ran in, or differences nobody asked
  // for would join those varied on purpose.
  VariedConditions conditions =
      vary_conditions(sandbox != nullptr ? sandbox_environment(*sandbox) : suite_environment(), suite_umask(),
                      (second.root() / "home").native(), locale_installed);
  conditions.hermetic = sandbox != nullptr;
  conditions.clock = clock_move_for(baker, installed_faketime());
  // A copy: the moved clock goes into this one only. `conditions` stays without it, because the
  // cause search works out a clock offset of its own for each bake.
  ChildConditions child = conditions.child;
  // A sandbox has a /dev/shm of its own: libfaketime's state goes with it.
  std::optional<FaketimeShared> shared;
  // Declared at function level so that it outlives both the second bake and the cause search,
  // which are given the same value.
  if (!conditions.clock.library.empty() && sandbox == nullptr) shared.emplace();
  const std::string shared_value = shared ? shared->value : "";
  if (!conditions.clock.library.empty()) {
    child.environment =
        with_clock_moved(*child.environment, conditions.clock.library, clock_offset(CLOCK_SHIFT), shared_value);
  } else {
    // The clock cannot be moved: a later second at least.
    wait_for_a_later_second(first.ended, CONTEXT);
  }
  // Read after any wait, so the gap reported below is the real one between the first bake's end
  // and this start.
  const auto second_started = std::chrono::system_clock::now();
  const BakerRun run = second.bake(baker, child);

  const fs::path second_out = second.root() / "out";
  // Both lengths are unsigned and are subtracted below, which counts on the second out/ having the
  // longer path: 20 and 65 give "45 bytes longer". Levels are counted as path components.
  const auto first_length = first.out.native().size();
  const auto second_length = second_out.native().size();
  std::string varied = "varied for the second bake: its workspace " + path_text(second.root()) + " (out/ " +
                       std::to_string(second_length - first_length) + " bytes longer and " +
                       std::to_string(std::distance(second_out.begin(), second_out.end()) -
                                      std::distance(first.out.begin(), first.out.end())) +
                       " levels deeper); " + conditions_text(conditions);
  if (conditions.clock.library.empty()) {
    varied += "; started " + seconds_text(second_started - first.ended) + " after the first bake ended, in a later second";
  }
  if (const std::string not_varied = not_varied_text(conditions); !not_varied.empty()) {
    varied += "\nnot varied: " + not_varied;
  }
  // Decided before any comparison: what a failed bake left in out/ says nothing about
  // reproducibility.
  if (run.status != 0) {
    const auto stream = [&run](const Capture& capture, std::string_view name) {
      return quoted_stream(capture, kept_path(std::string(SECOND_BAKE_KEPT) + "/" + std::string(name)),
                           "spawn ridgecast");
    };
    // The second bake's status is not the case's baker's, which the reports put in words:
    // the message says it itself.
    fail("not reproducible: the second bake did not exit 0 (baker end: " + wait_status_text(run.status) +
         "); status=" + exit_status_text(run.status) + " stdout=" + stream(run.stdout_capture, "stdout") +
         " stderr=" + stream(run.stderr_capture, "stderr") + "\n" + varied);
  }

  // The cause search gets these same options, so its bakes are compared by the rules that found
  // the difference.
  TreeCompareOptions how;
  how.mode_bits = conditions.mode_bits();
  how.first_name = "the first bake";
  how.second_name = "the second bake";
  const TreeComparison compared = compare_trees(first.out, second_out, how);
  // When both limits were reached, the byte limit is the one named. The text serves the passing
  // and the failing message alike.
  const std::string bound = compared.bytes_cut ? "the first " + size_text(how.max_bytes) + " of out/'s contents"
                                               : "the first " + std::to_string(compared.entries) + " entries of out/";
  if (compared.same()) {
    const std::string checked =
        compared.cut || compared.bytes_cut
            ? "reproducibility checked on " + bound + " only, the most compared: they were the same"
            : "reproducible: a second bake under varied conditions left the same out/ (" +
                  std::to_string(compared.entries) + " entries)";
    const std::string notice = checked + "; varied: " + varied_list(conditions);
    // Equality over a part of out/ proves less than equality over all of it, so it is raised as a
    // concern and not as a plain notice.
    if (compared.cut || compared.bytes_cut) {
      case_concern(notice);
    } else {
      case_notice(notice);
    }
    // Reported apart from the result, since even a full comparison says nothing about a condition
    // that stayed the same.
    if (const std::string not_varied = not_varied_text(conditions); !not_varied.empty()) {
      case_concern("the reproducibility check could not vary " + not_varied);
    }
    return;
  }

  std::vector<std::string> paths;
  // Only the named differences are searched; those counted in `not_named` have no path here and
  // appear in the message as a number.
  for (const TreeDifference& difference : compared.differences) paths.push_back(difference.path);
  // The first bake's start is the time the search holds its clocks to: a bake run 90 s after it
  // gets an offset of about -90 s, plus CLOCK_SHIFT when the clock is what varies.
  const CauseSearch search =
      search_causes(baker, paths, conditions, first.archives, first.started, new_workspace(), how, shared_value);

  std::string message = "not reproducible: ";
  // The search marks all its paths as judged in one step, once its baseline bake has exited 0, so
  // the first path answers for the rest. Without a baseline, the headline falls back to the first
  // difference as the comparison described it.
  if (!search.paths.empty() && search.paths.front().judged) {
    for (std::size_t i = 0; i < search.paths.size(); ++i) {
      if (i > 0) message += "; ";
      message += out_path(search.paths[i].path) + " " + causes_text(search.paths[i], search.clock_held);
    }
  } else {
    const TreeDifference& difference = compared.differences.front();
    message += out_path(difference.path) + " " + decode_lossy(difference.what);
  }
  if (compared.not_named > 0) message += "; " + std::to_string(compared.not_named) + " more paths differ";
  for (const TreeDifference& difference : compared.differences) {
    message += "\n  " + out_path(difference.path) + " " + decode_lossy(difference.what);
    // The two excerpts are shown only for a difference that has an offset.
    if (difference.offset) {
      message += "\n    first bake:  \"" + difference.first_context + "\"\n    second bake: \"" +
                 difference.second_context + "\"";
    }
  }
  if (compared.not_named > 0) {
    message += "\n  and " + std::to_string(compared.not_named) + " more differing paths of out/, not named (" +
               std::to_string(how.max_named) + " are)";
  }
  if (compared.cut || compared.bytes_cut) message += "\n  the comparison stopped at " + bound + ", the most compared";
  message += "\n" + search_text(search) + "\n" + varied;
  // An empty kept path means there is no kept output to point to, so the line is left out.
  if (const std::string kept = kept_path("out"); !kept.empty()) {
    message += "\nboth outputs are kept: " + kept + " and " + kept_path(std::string(SECOND_BAKE_KEPT) + "/out");
  }
  fail(message);
}

}  // namespace preflight
