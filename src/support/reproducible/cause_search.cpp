#include "cause_search.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "clock_move.h"
#include "files.h"
#include "remove_tree.h"
#include "second_bake.h"
#include "subprocess.h"
#include "wait_status.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "search what the difference follows";

// Whether a difference found at `found` tells of the path `asked`: the same path, one
// below it (a file of a directory that differs) or one above it (a directory that is
// in one bake only, where the file was).
bool related(std::string_view asked, std::string_view found) {
  const auto below = [](std::string_view top, std::string_view path) {
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
  };
  return asked == found || below(asked, found) || below(found, asked);
}

// The search's workspace, deleted when done without keeping anything of it: the case's
// evidence is its first and second bakes'.
struct AsideWorkspace {
  std::optional<TempDirOrPath> workspace;
  AsideWorkspace() = default;
  AsideWorkspace(const AsideWorkspace&) = delete;
  AsideWorkspace& operator=(const AsideWorkspace&) = delete;
  ~AsideWorkspace() {
    CaseReport* report = current_case_report();
    std::optional<KeepRequest> request;
    if (report != nullptr && report->keep) {
      request = std::move(report->keep);
      report->keep.reset();
    }
    workspace.reset();
    if (report != nullptr) report->keep = std::move(request);
  }
};

// "with only the locale varied", "with nothing varied".
std::string bake_text(std::optional<Variation> v) {
  return v ? "with only " + std::string(variation_name(*v)) + " varied" : std::string("with nothing varied");
}

struct Search {
  const std::string& baker;
  const std::vector<std::string>& paths;
  const VariedConditions& varied;
  const std::vector<CaseArchive>& archives;
  std::chrono::system_clock::time_point first_started;
  const TreeCompareOptions& how;
  const std::string& faketime_shared;
  fs::path bake_root;
  fs::path baseline;
  CauseSearch result;

  // One bake at `root` (its dat_dir and out made fresh, the archives written), under
  // `which`; whether it exited 0, with a note when it did not.
  bool bake(const fs::path& root, Variations which, const std::string& home, std::optional<Variation> named) {
    stop_if_cancelled(CONTEXT);
    make_dirs(root / "dat_dir", "create dat_dir");
    write_archives(root / "dat_dir", archives);
    make_dirs(root / "out", "create out");
    if (!home.empty()) make_dirs(home, "create home");
    // Each clock held to the first bake's: as if it started when that one did, moved
    // ahead only for the clock's own bake.
    std::string faketime;
    if (result.clock_held) {
      auto offset = std::chrono::duration<double>(first_started - std::chrono::system_clock::now());
      if ((which & only(Variation::Clock)) != 0) offset += CLOCK_SHIFT;
      faketime = clock_offset(offset);
    }
    const BakerRun run = bake_aside(baker, root / "dat_dir", root / "out", conditions_for(varied, which, home, faketime, faketime_shared));
    ++result.bakes;
    if (run.status == 0) return true;
    result.notes.push_back(bake_text(named) + ", the baker did not exit 0 (baker end: " + wait_status_text(run.status) +
                           ")");
    return false;
  }

  // Compares `out` with the baseline's, and marks each path asked about that differs.
  void compare(const fs::path& out, const std::function<void(PathCauses&)>& mark) {
    TreeCompareOptions options = how;
    options.max_named = 0;
    options.wanted = [&](std::string_view found) {
      for (PathCauses& path : result.paths) {
        if (related(path.path, found)) mark(path);
      }
      return false;  // nothing kept: the marks are all that is wanted
    };
    compare_trees(baseline / "out", out, options);
  }

  // Deletes the last bake, so the next one is made fresh at the same path; false with
  // a note when it cannot be.
  bool clear() {
    const RemoveOutcome removed = remove_tree_telling(bake_root);
    if (removed.all || removed.gone) return true;
    result.notes.push_back("the search stopped: a bake's directory could not be deleted: " + removed.first_failure);
    return false;
  }

  void run() {
    result.clock_held = !varied.clock.library.empty();
    for (const std::string& path : paths) result.paths.push_back({path, 0, false, false});
    if (!bake(bake_root, 0, "", std::nullopt)) return;
    if (rename(bake_root.c_str(), baseline.c_str()) != 0) fail_sys(CONTEXT, "rename", bake_root.native(), errno);
    const auto baseline_ended = std::chrono::system_clock::now();
    for (PathCauses& path : result.paths) path.judged = true;

    // A clock that cannot be held is let move on by a second at least: a time the baker
    // writes then tells as a change from bake to bake, not as whichever variation's bake
    // crossed a second.
    if (!result.clock_held) wait_for_a_later_second(baseline_ended, CONTEXT);
    if (bake(bake_root, 0, "", std::nullopt)) {
      compare(bake_root / "out", [](PathCauses& path) { path.unsteady = true; });
    }
    if (!clear()) return;

    for (const Variation v : VARIATIONS) {
      if (v == Variation::Clock && !result.clock_held) continue;
      const fs::path root = v == Variation::Path ? bake_root / SECOND_BAKE_DIR : bake_root;
      const std::string home = v == Variation::Home ? (bake_root / "home").native() : "";
      if (bake(root, only(v), home, v)) {
        compare(root / "out", [v](PathCauses& path) { path.follows |= only(v); });
      }
      if (!clear()) return;
    }
  }
};

}  // namespace

CauseSearch search_causes(const std::string& baker, const std::vector<std::string>& paths,
                          const VariedConditions& varied, const std::vector<CaseArchive>& archives,
                          std::chrono::system_clock::time_point first_started, TempDirOrPath workspace,
                          const TreeCompareOptions& how, const std::string& faketime_shared) {
  AsideWorkspace aside;
  aside.workspace.emplace(std::move(workspace));
  const fs::path top = aside.workspace->path();
  Search search{baker,           paths, varied, archives, first_started, how, faketime_shared,
                top / CAUSE_BAKE_DIR, top / CAUSE_BASELINE_DIR, {}};
  search.run();
  return std::move(search.result);
}

std::string causes_text(const PathCauses& causes, bool clock_held) {
  if (!causes.judged) return "differs (what it follows is not known)";
  if (causes.unsteady) {
    return clock_held ? "changes from bake to bake with nothing varied"
                      : "changes from bake to bake with nothing varied, or follows the clock, which could not be "
                        "held still";
  }
  std::vector<std::string_view> names;
  for (const Variation v : VARIATIONS) {
    if ((causes.follows & only(v)) != 0) names.push_back(variation_name(v));
  }
  if (names.empty()) return "follows no single variation, only several together";
  std::string text = "follows ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace preflight
