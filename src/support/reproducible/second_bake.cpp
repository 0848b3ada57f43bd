#include "second_bake.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cancel.h"
#include "evidence.h"
#include "files.h"

namespace preflight {

namespace fs = std::filesystem;

namespace {

// Appends `from` to `into`, each entry's path under `kept_as`, while the list
// holds at most KEPT_LIST_MAX_BYTES of paths, as one keep's lists do (`bytes_of` 0: an
// entry always listed); the rest is counted in `not_listed`.
template <typename Entry, typename Bytes>
void append_listed(const std::string& kept_as, std::vector<Entry>& into, std::vector<Entry>& from,
                   Bytes bytes_of, std::uint64_t& not_listed, std::uint64_t from_not_listed) {
  const std::string prefix = kept_as + "/";
  std::size_t used = 0;
  for (const Entry& entry : into) used += bytes_of(entry);
  for (Entry& entry : from) {
    std::string& path = [&entry]() -> std::string& {
      if constexpr (std::is_same_v<Entry, std::string>) {
        return entry;
      } else {
        return entry.path;
      }
    }();
    path.insert(0, prefix);
    const std::size_t bytes = bytes_of(entry);
    if (bytes > KEPT_LIST_MAX_BYTES - std::min(used, KEPT_LIST_MAX_BYTES)) {
      ++not_listed;
      continue;
    }
    used += bytes;
    into.push_back(std::move(entry));
  }
  not_listed += from_not_listed;
}

// The second bake's kept files, skipped entries and links, listed with the first's.
void add_second_bake(const std::string& kept_as, KeptEvidence& first, KeptEvidence second) {
  // The suite's own files (command, stdout, stderr: directly in DIR/CASE or in
  // `kept_as`) are always listed.
  const std::string own_prefix = kept_as + "/";
  const auto file_bytes = [&own_prefix](const KeptFile& file) -> std::size_t {
    const std::string_view path = file.path;
    const bool own = path.find('/') == std::string_view::npos ||
                     (path.substr(0, own_prefix.size()) == own_prefix &&
                      path.find('/', own_prefix.size()) == std::string_view::npos);
    return own ? 0 : path.size();
  };
  const auto path_bytes = [](const std::string& path) { return path.size(); };
  const auto link_bytes = [](const KeptLink& link) { return link.path.size() + link.target.size(); };
  append_listed(kept_as, first.files, second.files, file_bytes, first.not_listed.files, second.not_listed.files);
  append_listed(kept_as, first.skipped, second.skipped, path_bytes, first.not_listed.skipped,
                second.not_listed.skipped);
  append_listed(kept_as, first.links, second.links, link_bytes, first.not_listed.links, second.not_listed.links);
  append_listed(kept_as, first.over_cap, second.over_cap, file_bytes, first.not_listed.over_cap,
                second.not_listed.over_cap);
}

}  // namespace

void SecondBake::set_up(TempDirOrPath made) {
  workspace.emplace(std::move(made));
  make_dirs(root() / "dat_dir", "create dat_dir");
  make_dirs(root() / "out", "create out");
  make_dirs(root() / "home", "create home");
}

fs::path SecondBake::root() const { return workspace ? workspace->path() / dir : fs::path(); }

BakerRun bake_aside(const std::string& baker, const fs::path& dat_dir, const fs::path& out,
                    const ChildConditions& conditions, std::optional<BakerCall>* call) {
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
    std::optional<BakerCall>* aside;
    ~Restore() {
      if (report == nullptr) return;
      report->baker = use;
      if (aside != nullptr) *aside = std::move(report->baker_call);
      report->baker_call = std::move(first);
    }
  } restore{report, first_use, first_call, call};
  return run_baker_at(baker, dat_dir, out, {}, conditions);
}

BakerRun SecondBake::bake(const std::string& baker, const ChildConditions& conditions) {
  return bake_aside(baker, root() / "dat_dir", root() / "out", conditions, &call);
}

SecondBake::~SecondBake() {
  if (!workspace) return;
  try {
    CaseReport* report = current_case_report();
    const bool failing = std::uncaught_exceptions() > exceptions_at_birth;
    std::optional<KeepRequest> request;
    if (report != nullptr) request = std::move(report->keep);
    // Only beside the first bake's evidence, and only while it is this run's: under
    // --repeat another run of the case may have kept its own in DIR/CASE since (its
    // claim, held through this keep, says whose it is).
    std::unique_lock<std::mutex> turn;
    bool ours = true;
    if (request && request->claim) {
      turn = std::unique_lock(request->claim->mutex);
      ours = request->claim->run == request->run;
    }
    if (request && report->kept && ours && (request->always || failing)) {
      std::optional<KeptEvidence> first = std::move(report->kept);
      report->kept.reset();
      std::optional<BakerCall> first_call = std::move(report->baker_call);
      report->baker_call = std::move(call);
      // The same bounds as the first bake's keep, under the claim held above.
      KeepRequest second_request = *request;
      second_request.dir = first->dir;
      second_request.case_name = kept_as;
      second_request.claim.reset();
      report->keep = std::move(second_request);
      keep_evidence(root(), failing);
      if (report->kept) add_second_bake(kept_as, *first, std::move(*report->kept));
      report->kept = std::move(first);
      report->baker_call = std::move(first_call);
    }
    if (turn.owns_lock()) turn.unlock();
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
