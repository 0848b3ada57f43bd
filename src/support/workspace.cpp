#include "workspace.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

namespace preflight {

namespace fs = std::filesystem;

TempDirOrPath::TempDirOrPath(TempDirOrPath&& other) noexcept : where(std::move(other.where)) {
  // The duty to delete moves along: the old handle must not delete the tree.
  // get_if rather than visit, which may throw and this constructor must not.
  if (auto* temporary = std::get_if<Temporary>(&other.where)) temporary->dir.clear();
  if (auto* run_dir = std::get_if<RunDir>(&other.where)) run_dir->dir.clear();
}

TempDirOrPath::~TempDirOrPath() {
  try {
    const fs::path& dir = path();
    if (dir.empty()) return;
    // libstdc++ 12 opens each level with O_NOFOLLOW relative to its parent and removes
    // a link as a link, so a link planted inside (or swapped for the root) is never
    // followed. Errors, such as a tree that is already gone, are of no interest here.
    std::error_code ec;
    fs::remove_all(dir, ec);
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

bool directory_at(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// A level of the base that another user could replace or fill with links is not ours
// to work in. Links are followed, but a link must be ours or root's too: one that a
// stranger planted in a shared volume could be pointed elsewhere after this check.
bool trustworthy(const fs::path& p) {
  struct stat link;
  struct stat st;
  if (lstat(p.c_str(), &link) != 0 || !owned_by_us_or_root(link)) return false;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us_or_root(st)) return false;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

// The base below `volume` when it exists or can be made and can be trusted.
bool usable_base(const fs::path& volume, const fs::path& base) {
  if (!directory_at(volume)) return false;
  const fs::path top = base.parent_path();
  // 0777: the kernel applies the process's umask; reading it with umask() would
  // change it for the other case's thread. Failures show in the checks below.
  mkdir(top.c_str(), 0777);
  mkdir(base.c_str(), 0777);
  return trustworthy(top) && trustworthy(base);
}

// The name is unique only as far as pid and clock make it, and both cases share the
// pid: an existing entry (a directory or a planted link) is never adopted, and the next
// try takes a later count even when the clock stands still.
RunDir make_run_dir(const fs::path& base, const ScratchSetup& setup) {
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
    if (errno != EEXIST) fail_sys("create scratch run dir", "mkdir", dir.native(), errno);
  }
  fail_sys("create scratch run dir", "mkdir", dir.native(), EEXIST);
}

Temporary make_temporary(const fs::path& temp_dir) {
  // An empty directory would make the template relative to the working directory.
  if (temp_dir.empty()) fail_sys("tempdir fallback", "mkdtemp", "ridgecast-preflight-XXXXXX", ENOENT);
  const std::string tmpl = (temp_dir / "ridgecast-preflight-XXXXXX").native();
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
  if (usable_base(setup.volume, base)) return TempDirOrPath(make_run_dir(base, setup));
  return TempDirOrPath(make_temporary(setup.temp_dir));
}

}  // namespace preflight
