// A case's private scratch directory, deleted with everything in it on release.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// Owns its directory: move-only, and its destructor deletes the tree without
// following links, ignoring errors. Only the run directory goes, never the base.
struct TempDirOrPath {
  std::variant<Temporary, RunDir> where;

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

struct ScratchSetup {
  std::filesystem::path volume;
  // Where the fallback makes its directory.
  std::filesystem::path temp_dir;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// A workspace under scratch_base(setup.volume) when that base is usable and
// trustworthy, else in setup.temp_dir. Fails the case with "create scratch run dir"
// or "tempdir fallback".
TempDirOrPath scratch_root_in(const ScratchSetup& setup);

}  // namespace preflight
