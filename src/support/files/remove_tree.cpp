#include "remove_tree.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "dir_walk.h"
#include "excerpt.h"
#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// Deletes NAME in `parent`; `shown` is the parent's path as the caller gave it, for
// the first failure's text.
RemoveOutcome remove_at(int parent, const std::string& top, const std::string& shown) {
  RemoveOutcome outcome;
  std::string& first = outcome.first_failure;
  bool all = true;
  // Only the first failure is spelt out: building a deep path costs its depth.
  const auto path_of = [&](const WalkAt& at) {
    std::string path = shown;
    if (!path.empty() && path.back() != '/') path += '/';
    if (!at.path.empty()) path += at.path + "/";
    return shown_path(path + at.name);
  };
  const auto failed = [&](const char* call, const WalkAt& at, int err) {
    all = false;
    // No context: the caller puts the text after its own.
    if (first.empty()) first = system_error_text("", call, path_of(at), err).substr(2);
  };
  const auto mount_stays = [&](const WalkAt& at) {
    all = false;
    if (first.empty()) first = path_of(at) + " is a mount point: never entered, left as it is";
  };
  const auto unlink_entry = [&](const WalkAt& at, int flags, const char* call) {
    if (unlinkat(at.dir, at.name.c_str(), flags) != 0) failed(call, at, errno);
  };

  // The top is a mount point when it is on another device than its parent, or the
  // root of a mount: a baker that mounted over its own workspace.
  struct stat parent_st;
  if (fstat(parent, &parent_st) != 0) {
    failed("fstat", {parent, "", "."}, errno);
    return outcome;
  }
  EntryInfo info;
  if (!look_at(parent, top.c_str(), parent_st.st_dev, info)) {
    outcome.gone = errno == ENOENT;
    if (!outcome.gone) failed("statx", {parent, "", top}, errno);
    return outcome;
  }
  if (!S_ISDIR(info.mode)) {
    unlink_entry({parent, "", top}, 0, "unlinkat");
    outcome.all = all;
    return outcome;
  }
  if (info.mount) {
    mount_stays({parent, "", top});
    return outcome;
  }
  WalkSteps steps;
  steps.visit = [&](const WalkAt& at, const EntryInfo& entry, int error) {
    // A failure to look is taken as a directory: opening it tells.
    if (error != 0 || S_ISDIR(entry.mode)) return true;
    if (entry.mount) {
      mount_stays(at);  // a file mounted over one of the tree's
    } else {
      unlink_entry(at, 0, "unlinkat");
    }
    return false;
  };
  steps.refused = [&](const WalkAt& at, int error) {
    // A link or another non-directory swapped in is removed as what it is; a
    // directory that cannot be opened can still go when it is empty; a mount stays.
    if (error == ENOTDIR || error == ELOOP) {
      unlink_entry(at, 0, "unlinkat");
    } else if (error == EXDEV) {
      mount_stays(at);
    } else if (unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR) != 0) {
      failed("openat", at, error);
    }
  };
  steps.unlisted = [&](const WalkAt& at, int error) { failed("readdir", at, error); };
  steps.left = [&](const WalkAt& at) { unlink_entry(at, AT_REMOVEDIR, "unlinkat"); };
  std::uint64_t listed = 0;
  // The top's device: a mount below it shows another, or the mount-root attribute.
  if (walk_tree(parent, top, info.dev, true, steps, listed) == WalkEnd::Lost) {
    // Moved away, or its parent is gone: the rest of the tree is out of reach from
    // here, and nothing is looked up by a path that may lead elsewhere.
    failed("openat", {parent, "", top + "/.."}, errno);
  }
  outcome.all = all;
  return outcome;
}

RemoveOutcome remove_path(const fs::path& dir) {
  const std::string top_name = dir.filename().native();
  // A trailing separator or a dot would name no entry of the parent.
  if (top_name.empty() || top_name == "." || top_name == "..") return {};
  const fs::path parent_path = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  UniqueFd top;
  do {
    top.reset(open(parent_path.c_str(),
                   O_PATH | O_DIRECTORY |  // only a starting point for the names below
                       O_CLOEXEC));        // a baker the other case starts must not inherit it
  } while (!top && errno == EINTR);
  if (!top) {
    RemoveOutcome outcome;
    outcome.gone = errno == ENOENT;
    if (!outcome.gone) {
      outcome.first_failure = system_error_text("", "open", shown_path(parent_path.native()), errno).substr(2);
    }
    return outcome;
  }
  return remove_at(top.fd, top_name, dir.has_parent_path() ? parent_path.native() : "");
}

}  // namespace

bool remove_tree_at(int parent, const char* top_name) noexcept {
  try {
    return remove_at(parent, top_name, "").all;
  } catch (...) {
    // Only allocation can throw; the caller must never fail for a deletion.
    return false;
  }
}

RemoveOutcome remove_tree_telling(const fs::path& dir) noexcept {
  try {
    return remove_path(dir);
  } catch (...) {
    return {};
  }
}

bool remove_tree(const fs::path& dir) noexcept { return remove_tree_telling(dir).all; }

}  // namespace preflight
