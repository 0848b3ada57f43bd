// A case's private scratch directory, deleted with everything in it on release.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <exception>
#include <string>
#include <sys/types.h>
#include <variant>

namespace preflight {

// A fresh directory in the system's temporary directory.
struct Temporary {
  std::filesystem::path dir;
};
// A run directory inside the persistent base directory on the scratch volume.
struct RunDir {
  std::filesystem::path dir;
};

// Owns its directory: move-only, and its destructor deletes the tree with
// remove_tree (never following a link, going on past errors). A tree that does not all
// go is tried twice more within moments; what still stays is the notice
// "workspace not deleted: DIR: CALL PATH: ERROR" on the case, naming the first step
// that failed. Only the run directory goes, never the base.
// Before that, the destructor keeps the case's evidence when the harness asked for it
// (keep_evidence in evidence.h); the case is failing when it is unwinding with an
// exception that was not yet in flight when the handle was made.
struct TempDirOrPath {
  std::variant<Temporary, RunDir> where;
  int exceptions_at_birth = std::uncaught_exceptions();

  explicit TempDirOrPath(std::variant<Temporary, RunDir> w) : where(std::move(w)) {}
  TempDirOrPath(TempDirOrPath&& other) noexcept;
  TempDirOrPath& operator=(TempDirOrPath&&) = delete;
  TempDirOrPath(const TempDirOrPath&) = delete;
  TempDirOrPath& operator=(const TempDirOrPath&) = delete;
  ~TempDirOrPath();

  const std::filesystem::path& path() const;
};

// The base of all run directories below a scratch volume.
std::filesystem::path scratch_base(const std::filesystem::path& volume);

// "run-PID-NANOS": NANOS the wall clock in nanoseconds since the Unix epoch, 0 before it.
std::string run_dir_name(pid_t pid, std::chrono::system_clock::time_point now);

// The system's temporary directory: TMPDIR when it is set and not empty, else /tmp.
// `error` is the errno of opening it as a directory (0 when that worked), so that the
// fallback reports what really went wrong, with the path it was looked for at.
struct TempDirLookup {
  std::filesystem::path dir;
  int error = 0;
};
TempDirLookup look_up_temp_dir();

struct ScratchSetup {
  std::filesystem::path volume;
  // Where the fallback makes its directory.
  std::filesystem::path temp_dir;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Non-zero when looking up temp_dir failed (TempDirLookup::error): the fallback then
  // fails with it.
  int temp_dir_error = 0;
};

// A workspace under scratch_base(setup.volume) when that base is usable and
// trustworthy, else in setup.temp_dir; the case's channel is told it (CaseReport::
// workspaces). Fails the case with "create scratch run dir" or "tempdir fallback".
//
// Usable: it exists or can be made, and a directory can be made in it. One that
// refuses (EACCES, EPERM: a base a run as root made, 0755, and an ordinary user's run
// after it; EROFS) is the machine's state, not the baker's fault, and is passed over
// for the temporary directory. Other failures to make the run directory (a full
// volume, names that keep clashing) still fail the case.
//
// Trustworthy: every directory the path to the base passes through, from / down and
// into the target of each link on the way, is owned by us or by root and nobody else
// can write to it unless it is sticky, and every such link is ours or root's. Anyone
// who could rename one of them could swap it for a link after the check, and every
// later write by path would land where that link points. The two levels the base adds
// are created never writable by group or others, whatever the umask (0755 under 022,
// 0700 under 077); an existing one that others can write stays declined.
TempDirOrPath scratch_root_in(const ScratchSetup& setup);

// Why scratch_root_in would pass over the scratch base below `volume` right now, as a
// phrase that follows "the scratch volume VOLUME ": "is missing", "is not a directory",
// "is not trusted: ...", "is not writable for this user: ..."; empty when cases would
// work there. Looks only: nothing is made. A prediction for the reports, which every
// case's own choice follows unless the machine changes meanwhile.
std::string scratch_refusal(const std::filesystem::path& volume);

}  // namespace preflight
