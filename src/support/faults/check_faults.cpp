#include "check_faults.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "baker.h"
#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "dir_walk.h"
#include "evidence.h"
#include "fault_selection.h"
#include "files.h"
#include "remove_tree.h"
#include "second_bake.h"
#include "tree_compare.h"
#include "unique_fd.h"
#include "wait_status.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "fault check";

// The most bytes of a fault log read: some 200,000 points of a few hundred bytes,
// far more than any bound of points tried needs, so a log never costs more memory.
constexpr std::size_t FAULT_LOG_MAX_BYTES = std::size_t{64} << 20;

// The most leftovers a notice names; the rest are counted.
constexpr std::size_t LEFTOVERS_NAMED = 5;

// The log a keeper writes its points to: a memfd, read once the bake has ended.
struct FaultLog {
  UniqueFd fd;
  FaultLog() : fd(memfd_create("fault log", MFD_CLOEXEC)) {
    if (!fd) fail_sys(CONTEXT, "memfd_create", "", errno);
  }
  std::vector<FaultPoint> points() const {
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) fail_sys(CONTEXT, "fstat", "the fault log", errno);
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), FAULT_LOG_MAX_BYTES), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pread(fd.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return decode_points(bytes);
  }
};

// What one bake did: how it ended, and the points its keeper logged.
struct FaultBake {
  int status = 0;
  std::vector<FaultPoint> points;
};

// What a fault's bake adds to the case's channel is the check's to say: the processes
// a crash's kill left for the stop to reap, or a notice of the bake's own, would read
// as the case's bake's. Put back as it was when the bake ends, however it ends.
struct ChannelAsItWas {
  CaseReport* report = current_case_report();
  std::size_t notices = report != nullptr ? report->notices.size() : 0;
  std::size_t concerns = report != nullptr ? report->concerns.size() : 0;
  std::size_t stopped = report != nullptr ? report->stopped_processes : 0;
  ChannelAsItWas() = default;
  ChannelAsItWas(const ChannelAsItWas&) = delete;
  ChannelAsItWas& operator=(const ChannelAsItWas&) = delete;
  ~ChannelAsItWas() {
    if (report == nullptr) return;
    report->notices.resize(std::min(report->notices.size(), notices));
    report->concerns.resize(std::min(report->concerns.size(), concerns));
    report->stopped_processes = stopped;
  }
};

FaultBake bake_with(const std::string& baker, const fs::path& dat_dir, const fs::path& out, const FaultPlan& plan,
                    SecondBake& bakes) {
  const ChannelAsItWas channel;
  const FaultLog log;
  ChildConditions conditions;
  conditions.faults = plan;
  conditions.fault_log = log.fd.fd;
  const BakerRun run = bake_aside(baker, dat_dir, out, conditions, &bakes.call);
  return {run.status, log.points()};
}

// A fresh dat_dir and out/ for the next bake: whatever the last one left or changed goes.
void fresh(const fs::path& dat_dir, const fs::path& out, const std::vector<CaseArchive>& archives) {
  for (const fs::path& dir : {dat_dir, out}) {
    if (path_exists(dir) && !remove_tree(dir)) fail(std::string(CONTEXT) + ": could not empty " + path_text(dir));
  }
  make_dirs(dat_dir, "create dat_dir");
  write_archives(dat_dir, archives);
  make_dirs(out, "create out");
}

// `path` absolute and without links: the keeper compares the baker's paths with it.
fs::path resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) fail_sys(CONTEXT, "realpath", path.native(), errno);
  return buffer;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string errno_name(int error) { return error == ENOSPC ? "ENOSPC" : error == EIO ? "EIO" : std::to_string(error); }

// "crash before the baker's 7th change under out/" or "ENOSPC on the baker's 3rd
// write or sync under out/".
std::string fault_text(const FaultTarget& target) {
  if (target.mode == FaultMode::Crash) return "crash before the baker's " + ordinal(target.index) + " change under out/";
  return errno_name(target.error) + " on the baker's " + ordinal(target.index) + " write or sync under out/";
}

// "rename(...) by process 4242 (ridgecast)".
std::string made_by(const FaultPoint& point) {
  return call_text(point) + " by process " + std::to_string(point.pid) + " (" + escaped_bytes(point.process) + ")";
}

// How out/ stands against the complete bake: every file of the complete bake there and
// the same; the differences, one line each, when not.
struct Completeness {
  bool complete = true;
  std::string lines;
};

Completeness against_complete(const fs::path& complete, const fs::path& out) {
  TreeCompareOptions how;
  how.first_name = "the complete bake";
  how.second_name = "this bake";
  // Only what the complete bake has: what this one left beside it is a leftover.
  how.wanted = [&complete](std::string_view path) { return exists_no_follow(complete / std::string(path)); };
  const TreeComparison compared = compare_trees(complete, out, how);
  Completeness result;
  result.complete = compared.same();
  for (const TreeDifference& difference : compared.differences) {
    const bool missing = difference.what == "is in the complete bake only";
    result.lines += "\n  out/" + escaped_bytes(difference.path) + " " + (missing ? "is missing" : difference.what);
  }
  if (compared.not_named > 0) result.lines += "\n  and " + std::to_string(compared.not_named) + " more paths";
  return result;
}

// The names directly in `out` that the complete bake does not have.
std::vector<std::string> leftovers(const fs::path& complete, const fs::path& out, std::size_t& more) {
  std::vector<std::string> names;
  const UniqueFd dir(open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool cut = false;
  if (!dir || !list_first_names(dir.fd, names, LEFTOVERS_NAMED * 20, cut)) return {};
  std::erase_if(names, [&complete](const std::string& name) { return exists_no_follow(complete / name); });
  more = names.size() > LEFTOVERS_NAMED ? names.size() - LEFTOVERS_NAMED : 0;
  if (names.size() > LEFTOVERS_NAMED) names.resize(LEFTOVERS_NAMED);
  return names;
}

// Whether the case has been told to stop (its time limit, a signal).
bool cancel_requested() {
  pollfd ready = {case_cancel_fd(), POLLIN, 0};
  return ready.fd >= 0 && poll(&ready, 1, 0) > 0;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string ordinal(std::uint64_t n) {
  const std::uint64_t tens = n % 100;
  const std::uint64_t ones = n % 10;
  const char* suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

std::string call_text(const FaultPoint& point) {
  const bool on_fd = point.kind == PointKind::Write || point.kind == PointKind::Sync ||
                     (point.kind == PointKind::Truncate && point.call == "ftruncate");
  if (on_fd && point.paths.size() == 2) {
    std::string text = point.call + "(" + point.paths[0];
    if (point.kind == PointKind::Write && point.bytes != 0) text += ", " + plural(point.bytes, "byte", "bytes");
    return text + ") on \"" + escaped_bytes(point.paths[1]) + "\"";
  }
  std::string text = point.call + "(";
  for (std::size_t i = 0; i < point.paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + escaped_bytes(point.paths[i]) + "\"";
  }
  return text + ")";
}

void check_faults(const std::string& baker, FaultCase which, const std::vector<CaseArchive>& archives,
                  const std::function<TempDirOrPath()>& new_workspace, SecondBake& bakes) {
  const CaseReport* report = current_case_report();
  if (report == nullptr || !report->check_faults) return;
  stop_if_cancelled(CONTEXT);
  bakes.set_up(new_workspace());
  const fs::path root = resolved(bakes.root());
  // Where a failure says the out/ it judged is kept, when it is.
  const auto kept_note = [] {
    const std::string kept = kept_path(std::string(FAULT_POINT_KEPT) + "/out");
    return kept.empty() ? std::string() : "\nout/ as this point left it is kept: " + kept;
  };
  const fs::path dat_dir = root / "dat_dir";
  const fs::path out = root / "out";
  const fs::path complete = root / "complete";

  FaultPlan plan;
  plan.out = out.native();
  plan.mode = FaultMode::Record;
  fresh(dat_dir, out, archives);
  const FaultBake reference = bake_with(baker, dat_dir, out, plan, bakes);
  if (which == FaultCase::Accepts && reference.status != 0) {
    fail(std::string(CONTEXT) + ": the reference bake, which records the points, did not exit 0 (" +
         wait_status_text(reference.status) + "); the case's own bake did");
  }
  if (rename(out.c_str(), complete.c_str()) != 0) fail_sys(CONTEXT, "rename", out.native(), errno);
  const FaultSchedule schedule = schedule_faults(reference.points, report->fault_points);
  if (report->fault_progress != nullptr) report->fault_progress->planned += schedule.targets.size();

  std::uint64_t not_reached = 0;
  std::string leftover_seen;
  std::uint64_t leftover_bakes = 0;
  std::uint64_t done = 0;
  for (const FaultTarget& target : schedule.targets) {
    plan.mode = target.mode;
    plan.error = target.error;
    plan.index = target.index;
    FaultBake bake;
    try {
      stop_if_cancelled(CONTEXT);
      fresh(dat_dir, out, archives);
      bake = bake_with(baker, dat_dir, out, plan, bakes);
    } catch (const CheckFailure& stopped) {
      // A time limit or a signal: the failure says what the check had found so far.
      if (!cancel_requested()) throw;
      fail(stopped.message() + "\nthe fault check was stopped after " + std::to_string(done) + " of " +
               std::to_string(schedule.targets.size()) + " bakes with a fault, none of them breaking what must hold" +
               (not_reached > 0 ? " (" + std::to_string(not_reached) + " not reached)" : std::string()),
           stopped.kind);
    }
    ++done;
    if (report->fault_progress != nullptr) ++report->fault_progress->done;
    // The point the fault was made at, as the reference bake made it: a bake whose
    // calls went another way before it is told apart, not judged there.
    const std::optional<FaultPoint> hit =
        bake.points.empty() ? std::nullopt : std::optional<FaultPoint>(bake.points.front());
    const FaultPoint* expected = nullptr;
    for (const FaultPoint& point : reference.points) {
      if ((target.mode == FaultMode::Crash ? point.change : point.write) == target.index) expected = &point;
    }
    if (!hit || expected == nullptr || hit->call != expected->call || hit->kind != expected->kind) {
      ++not_reached;
      continue;
    }
    const bool sidecar = exists_no_follow(out / std::string(SIDECAR_NAME));
    const std::string fault = fault_text(target) + ", " + made_by(*hit);
    const std::string ended =
        target.mode == FaultMode::Crash ? "the baker's tree killed there" : "failed; the baker then ended with " + wait_status_text(bake.status);
    if (which == FaultCase::Rejects) {
      if (sidecar) {
        fail("a refused bake left provenance: " + fault + ", " + ended + "; out/" + std::string(SIDECAR_NAME) +
             " was there afterwards" + kept_note());
      }
      continue;
    }
    const bool must_be_complete = sidecar || (target.mode == FaultMode::Fail && bake.status == 0);
    if (must_be_complete) {
      const Completeness state = against_complete(complete, out);
      if (!state.complete) {
        const std::string what = sidecar ? "the sidecar stood beside an incomplete out/"
                                          : "exit 0 with an incomplete out/";
        fail(std::string(target.mode == FaultMode::Crash ? "not crash-safe: " : "a failed write went unnoticed: ") +
             fault + ", " + ended + ": " + what + state.lines + kept_note());
      }
    }
    std::size_t more = 0;
    const std::vector<std::string> left = leftovers(complete, out, more);
    if (!left.empty()) {
      ++leftover_bakes;
      if (leftover_seen.empty()) {
        for (const std::string& name : left) leftover_seen += (leftover_seen.empty() ? "out/" : ", out/") + escaped_bytes(name);
        if (more > 0) leftover_seen += " and " + std::to_string(more) + " more";
        leftover_seen += " (after the " + fault_text(target) + ")";
      }
    }
  }

  std::string notice = "fault check: " + plural(schedule.crashes_tried, "crash point", "crash points") + " of " +
                       std::to_string(schedule.changes) + " and " +
                       plural(schedule.writes_tried, "failed write", "failed writes") + " of " +
                       std::to_string(schedule.writes) + " (ENOSPC and EIO each) tried";
  const std::uint64_t not_tried = (schedule.changes - schedule.crashes_tried) + 2 * (schedule.writes - schedule.writes_tried);
  if (not_tried > 0) {
    notice += ", " + std::to_string(not_tried) + " not tried (at most " + std::to_string(report->fault_points) +
              " of each kind)";
  }
  if (not_reached > 0) notice += "; " + std::to_string(not_reached) + " not reached (the baker's calls went another way)";
  notice += which == FaultCase::Accepts ? "; a sidecar stood only beside a complete out/"
                                        : "; no sidecar was left";
  case_notice(notice);
  if (which == FaultCase::Accepts && schedule.changes == 0) {
    case_concern(
        "fault check: the reference bake made no change under out/ that the check sees (32-bit calls, io_uring and "
        "writes through a shared mapping are not seen), so no fault was tried");
  }
  if (leftover_bakes > 0) {
    case_notice("fault check: " + std::to_string(leftover_bakes) + " of the bakes with a fault left files the complete bake does not: " +
                leftover_seen);
  }
}

}  // namespace preflight
