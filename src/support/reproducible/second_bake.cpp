#include "second_bake.h"

#include <poll.h>

#include <algorithm>

#include "cancel.h"
#include "evidence.h"
#include "files.h"

namespace preflight {

namespace fs = std::filesystem;

void SecondBake::set_up(TempDirOrPath made) {
  workspace.emplace(std::move(made));
  make_dirs(root() / "dat_dir", "create dat_dir");
  make_dirs(root() / "out", "create out");
  make_dirs(root() / "home", "create home");
}

fs::path SecondBake::root() const { return workspace ? workspace->path() / SECOND_BAKE_DIR : fs::path(); }

BakerRun SecondBake::bake(const std::string& baker, const ChildConditions& conditions) {
  CaseReport* report = current_case_report();
  std::optional<BakerUse> first_use;
  std::optional<BakerCall> first_call;
  if (report != nullptr) {
    first_use = report->baker;
    first_call = std::move(report->baker_call);
  }
  // Put back however the run ends: a cancel fails the case from inside it.
  struct Restore {
    CaseReport* report;
    std::optional<BakerUse>& use;
    std::optional<BakerCall>& first;
    std::optional<BakerCall>& second;
    ~Restore() {
      if (report == nullptr) return;
      report->baker = use;
      second = std::move(report->baker_call);
      report->baker_call = std::move(first);
    }
  } restore{report, first_use, first_call, call};
  return run_baker_at(baker, root() / "dat_dir", root() / "out", {}, conditions);
}

SecondBake::~SecondBake() {
  if (!workspace) return;
  try {
    CaseReport* report = current_case_report();
    const bool failing = std::uncaught_exceptions() > exceptions_at_birth;
    std::optional<KeepRequest> request;
    if (report != nullptr) request = std::move(report->keep);
    // Only beside the first bake's evidence: never a folder of its own.
    if (request && report->kept && (request->always || failing)) {
      std::optional<KeptEvidence> first = std::move(report->kept);
      report->kept.reset();
      std::optional<BakerCall> first_call = std::move(report->baker_call);
      report->baker_call = std::move(call);
      report->keep = KeepRequest{first->dir, SECOND_BAKE_KEPT, request->always, request->max_bytes};
      keep_evidence(root(), failing);
      if (report->kept) {
        const std::string prefix = std::string(SECOND_BAKE_KEPT) + "/";
        for (const KeptFile& file : report->kept->files) {
          first->files.push_back({prefix + file.path, file.size, file.link});
        }
        for (const std::string& path : report->kept->skipped) first->skipped.push_back(prefix + path);
        for (const KeptLink& link : report->kept->links) first->links.push_back({prefix + link.path, link.target});
        for (const KeptFile& file : report->kept->over_cap) {
          first->over_cap.push_back({prefix + file.path, file.size, file.link});
        }
      }
      report->kept = std::move(first);
      report->baker_call = std::move(first_call);
    }
    // The workspace's top holds neither dat_dir nor out: nothing of it is kept.
    if (report != nullptr) report->keep.reset();
    workspace.reset();
    if (report != nullptr) report->keep = std::move(request);
  } catch (...) {
    // Only allocation can throw; a release must never fail the case.
  }
}

void wait_for_a_later_second(std::chrono::system_clock::time_point first_ended,
                             std::string_view context) {
  using namespace std::chrono;
  const auto later = floor<seconds>(first_ended) + seconds(1);
  const auto give_up = steady_clock::now() + LATER_SECOND_WAIT_MAX;
  for (;;) {
    stop_if_cancelled(context);
    const auto now = system_clock::now();
    const auto steady_now = steady_clock::now();
    if (now >= later || steady_now >= give_up) return;
    const auto left = std::min(duration_cast<milliseconds>(later - now) + milliseconds(1),
                               duration_cast<milliseconds>(give_up - steady_now) + milliseconds(1));
    // Wakes early when the case must stop; no descriptor to watch: just the time.
    pollfd cancel{case_cancel_fd(), POLLIN, 0};
    poll(&cancel, cancel.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
}

}  // namespace preflight
