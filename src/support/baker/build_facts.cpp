#include "build_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "check.h"
#include "digest.h"
#include "files.h"
#include "unique_fd.h"
#include "workspace.h"

namespace preflight {

namespace {

constexpr std::string_view CONTEXT = "baker";

// "is not trusted: ..." as the state after the volume's path: without the verb.
std::string without_verb(const std::string& reason) {
  constexpr std::string_view IS = "is ";
  return reason.rfind(IS, 0) == 0 ? reason.substr(IS.size()) : reason;
}

// Where the links on `path` lead, as text, when that is another path and still the
// file that was opened (`opened`); empty otherwise: no link, or a link changed since.
std::string link_target(const std::string& path, const struct stat& opened) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr || path == resolved) return "";
  struct stat there {};
  if (::stat(resolved, &there) != 0 || there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) return "";
  return path_text(resolved);
}

}  // namespace

BakerIdentity identify_baker(const BuildConfig& config, const ProgramFile& file) {
  BakerIdentity identity;
  identity.path = path_text(config.baker_path);
  identity.standin = config.baker_is_standin;
  if (!file.fd) {
    identity.error = system_error_text(CONTEXT, "open", config.baker_path, file.open_error);
    return identity;
  }
  identity.target = link_target(config.baker_path, file.seen);
  if (!S_ISREG(file.seen.st_mode)) {
    identity.error = std::string(CONTEXT) + ": " + identity.path + " is not a regular file";
    return identity;
  }
  // Read once, front to back: tell the kernel, which then reads ahead further.
  ::posix_fadvise(file.fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    identity.sha256 = sha256_hex_of_descriptor(file.fd.fd, CONTEXT, config.baker_path, identity.size);
  } catch (const CheckFailure& e) {
    identity.error = e.message();
    identity.size = 0;
  }
  return identity;
}

WorkspacePlace workspace_place(const std::string& scratch_volume) {
  WorkspacePlace place;
  place.scratch_volume = path_text(scratch_volume);
  place.fallback_reason = scratch_refusal(scratch_volume);
  if (place.fallback_reason.empty()) {
    place.dir = path_text(scratch_base(scratch_volume));
    return place;
  }
  const TempDirLookup temp = look_up_temp_dir();
  place.dir = path_text(temp.dir);
  if (temp.error != 0) {
    // Every case will fail to make its workspace, with this error.
    place.fallback_reason += "; the temporary directory cannot be used either: " +
                             describe_errno(temp.error);
  }
  return place;
}

std::string baker_state(const std::string& baker) {
  struct stat info {};
  if (::stat(baker.c_str(), &info) != 0) return "not usable: " + describe_errno(errno);
  if (!S_ISREG(info.st_mode)) return "present, but not a regular file";
  // access() checks with the real ids; the suite never changes its ids, so they are
  // the ones the spawn is checked with. Root too needs an execute bit here.
  if (::access(baker.c_str(), X_OK) != 0) return "present, but not executable by this user";
  return "present and executable";
}

std::string volume_state(const std::string& scratch_volume) {
  const std::string refusal = scratch_refusal(scratch_volume);
  if (refusal.empty()) return "present; workspaces go to " + path_text(scratch_base(scratch_volume));
  return without_verb(refusal) + "; workspaces go to the system's temporary directory";
}

std::string build_facts_text(const BuildConfig& config) {
  std::string text = "\nBuilt for:\n  baker           " + path_text(config.baker_path) + " (" +
                     baker_state(config.baker_path) + ")\n  scratch volume  " +
                     path_text(config.scratch_volume) + " (" + volume_state(config.scratch_volume) + ")\n";
  if (!config.keeper_path.empty()) {
    text += "  keeper          " + path_text(config.keeper_path) + " (" + baker_state(config.keeper_path) + ")\n";
  }
  return text;
}

}  // namespace preflight
