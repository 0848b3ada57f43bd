#include "workspace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "case_report.h"
#include "check.h"
#include "evidence.h"
#include "excerpt.h"
#include "files.h"
#include "remove_tree.h"

namespace preflight {

namespace fs = std::filesystem;

TempDirOrPath::TempDirOrPath(TempDirOrPath&& other) noexcept
    : where(std::move(other.where)), exceptions_at_birth(other.exceptions_at_birth) {
  // The duty to delete moves along: the old handle must not delete the tree.
  // get_if rather than visit, which may throw and this constructor must not.
  if (auto* temporary = std::get_if<Temporary>(&other.where)) temporary->dir.clear();
  if (auto* run_dir = std::get_if<RunDir>(&other.where)) run_dir->dir.clear();
}

namespace {

// How often a workspace that did not all go is tried again, after how long: what held
// it may let go within moments (a process of the baker's that the keeper was killing
// when its entries were removed, descriptors another case held for a moment), and a
// release must not hold its case for long.
constexpr std::chrono::milliseconds REMOVE_RETRY_PAUSES[] = {std::chrono::milliseconds(20),
                                                             std::chrono::milliseconds(100)};

}  // namespace

TempDirOrPath::~TempDirOrPath() {
  try {
    const fs::path& dir = path();
    if (dir.empty()) return;
    keep_evidence(dir, std::uncaught_exceptions() > exceptions_at_birth);
    // Whatever the baker left: links are removed as links, directories it closed are
    // opened up again, and what cannot go stays without stopping the rest. A tree that
    // is already gone is of no interest here; one that stays is named, with why.
    RemoveOutcome outcome = remove_tree_telling(dir);
    for (const auto pause : REMOVE_RETRY_PAUSES) {
      if (outcome.all || outcome.gone) break;
      std::this_thread::sleep_for(pause);
      outcome = remove_tree_telling(dir);
    }
    if (!outcome.all && !outcome.gone) {
      case_notice("workspace not deleted: " + shown_path(dir.native()) + ": " + outcome.first_failure);
    }
  } catch (...) {
    // Only allocation (or visit on a valueless variant) can throw; a release must
    // never fail the case.
  }
}

const fs::path& TempDirOrPath::path() const {
  return std::visit([](const auto& w) -> const fs::path& { return w.dir; }, where);
}

fs::path scratch_base(const fs::path& volume) { return volume / "kestrel-scratch" / "ridgecast-test"; }

namespace {

// __extension__: a GCC type that -Wpedantic would otherwise flag.
__extension__ typedef unsigned __int128 Nanos;

Nanos nanos_since_epoch(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  if (since < since.zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto sub = duration_cast<nanoseconds>(since - secs);
  return static_cast<Nanos>(secs.count()) * 1'000'000'000u + static_cast<Nanos>(sub.count());
}

// By hand: the standard library prints no 128-bit integer.
std::string decimal(Nanos n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

std::string run_dir_name_of(pid_t pid, Nanos nanos) {
  return "run-" + std::to_string(pid) + "-" + decimal(nanos);
}

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Only the owner can change a directory that the group and others cannot write, and
// in a sticky one only an entry's owner can rename or remove it.
bool closed_to_others(const struct stat& st) {
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

// Walks `p` the way the kernel resolves it, one name at a time, following each link
// into its target, and requires every link followed and every directory passed to be
// ours or root's, every directory closed to others. Anyone who could rename one of them
// could swap it for a link of their own after this check, and every later write by
// path would land where that link points; a stranger's own link may already point
// anywhere.
bool trusted_path(const fs::path& p) {
  constexpr int MAX_LINKS = 40;  // as many as the kernel follows in one path
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return false;
  // The names still to walk, the next one last.
  std::vector<fs::path> rest;
  const auto push = [&rest](const fs::path& names) {
    const fs::path relative = names.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  push(absolute);
  // A path free of links and dots from here on, so its parent is the real parent.
  fs::path at = "/";
  struct stat st;
  if (lstat(at.c_str(), &st) != 0 || !owned_by_us_or_root(st) || !closed_to_others(st)) {
    return false;
  }
  int links = 0;
  while (!rest.empty()) {
    const fs::path name = std::move(rest.back());
    rest.pop_back();
    if (name.empty() || name == ".") continue;  // empty: what a trailing separator yields
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (lstat(next.c_str(), &st) != 0 || !owned_by_us_or_root(st)) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > MAX_LINKS) return false;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return false;
      if (target.is_absolute()) at = "/";
      push(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !closed_to_others(st)) return false;
    at = next;
  }
  return true;
}

// The base below `volume` when it exists or can be made and can be trusted.
bool usable_base(const fs::path& volume, const fs::path& base) {
  // First, so that nothing is made inside a volume that is not to be trusted.
  if (!trusted_path(volume)) return false;
  // 0755: the kernel takes the umask's bits away from it, so group and others get no
  // write bit whatever the umask, and the base passes the rule below. Reading the umask
  // with umask() would change it for the other case's thread. Failures show in the check.
  mkdir(base.parent_path().c_str(), 0755);
  mkdir(base.c_str(), 0755);
  return trusted_path(base);
}

// Errors of mkdir that say no directory can be made in the base at all, whatever the
// name: it is not ours to write (a base an earlier run as root left, 0755), or its file
// system is read-only. Such a base is as unusable as one that cannot be trusted.
bool base_refuses_directories(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The name is unique only as far as pid and clock make it, and both cases share the
// pid: an existing entry (a directory or a planted link) is never adopted, and the next
// try takes a later count even when the clock stands still. Nothing when the base
// refuses directories.
std::optional<RunDir> make_run_dir(const fs::path& base, const ScratchSetup& setup) {
  constexpr int TRIES = 100;
  const pid_t pid = getpid();
  Nanos last = 0;
  fs::path dir;
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    Nanos nanos = nanos_since_epoch(setup.now());
    if (attempt > 0 && nanos <= last) nanos = last + 1;
    last = nanos;
    dir = base / run_dir_name_of(pid, nanos);
    // Exclusive, and 0700 as mkdtemp makes it: the workspace is this case's alone.
    if (mkdir(dir.c_str(), 0700) == 0) return RunDir{dir};
    if (base_refuses_directories(errno)) return std::nullopt;
    if (errno != EEXIST) fail_sys("create scratch run dir", "mkdir", dir.native(), errno);
  }
  fail_sys("create scratch run dir", "mkdir", dir.native(), EEXIST);
}

Temporary make_temporary(const ScratchSetup& setup) {
  // The error of finding the directory, not one mkdtemp would make up for a bad path.
  if (setup.temp_dir_error != 0) {
    fail_sys("tempdir fallback", "open", setup.temp_dir.native(), setup.temp_dir_error);
  }
  // An empty directory would make the template relative to the working directory.
  if (setup.temp_dir.empty()) {
    fail("tempdir fallback: no temporary directory was given", FailureKind::NotJudged);
  }
  const std::string tmpl = (setup.temp_dir / "ridgecast-preflight-XXXXXX").native();
  // A copy: mkdtemp overwrites the X's even when it fails.
  std::string dir = tmpl;
  if (mkdtemp(dir.data()) == nullptr) fail_sys("tempdir fallback", "mkdtemp", tmpl, errno);
  return Temporary{dir};
}

}  // namespace

std::string run_dir_name(pid_t pid, std::chrono::system_clock::time_point now) {
  return run_dir_name_of(pid, nanos_since_epoch(now));
}

TempDirOrPath scratch_root_in(const ScratchSetup& setup) {
  const fs::path base = scratch_base(setup.volume);
  std::optional<TempDirOrPath> made;
  if (usable_base(setup.volume, base)) {
    if (std::optional<RunDir> run_dir = make_run_dir(base, setup)) made.emplace(std::move(*run_dir));
  }
  if (!made) made.emplace(make_temporary(setup));
  if (CaseReport* report = current_case_report()) report->workspaces.push_back(made->path().native());
  return std::move(*made);
}

std::string scratch_refusal(const fs::path& volume) {
  struct stat st;
  if (stat(volume.c_str(), &st) != 0) {
    return errno == ENOENT ? "is missing" : "cannot be examined: " + describe_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  constexpr const char* UNTRUSTED =
      "is not trusted: a directory on the way to its base is another user's, or others can "
      "write to it";
  // The deepest level that exists decides: the next level is made in it.
  const fs::path base = scratch_base(volume);
  fs::path deepest = base;
  while (deepest != volume && lstat(deepest.c_str(), &st) != 0) deepest = deepest.parent_path();
  if (!trusted_path(deepest)) return UNTRUSTED;
  if (access(deepest.c_str(), W_OK | X_OK) != 0) {
    return "is not writable for this user: " + path_text(deepest) + ": " + describe_errno(errno);
  }
  return "";
}

TempDirLookup look_up_temp_dir() {
  // secure_getenv: a set-user-ID run must not be steered by its caller's environment.
  const char* env = secure_getenv("TMPDIR");
  TempDirLookup temp{env != nullptr && *env != '\0' ? env : "/tmp"};
  int fd;
  do {
    fd = open(temp.dir.c_str(),
              O_PATH | O_DIRECTORY |  // any directory, readable or not; anything else fails
                  O_CLOEXEC);         // a child started by the other case must not inherit it
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    temp.error = errno;
  } else {
    close(fd);
  }
  return temp;
}

}  // namespace preflight
