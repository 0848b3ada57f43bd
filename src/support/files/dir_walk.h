// One walk through a tree a baker has had its hands on, for every caller that walks one
// (the workspace's deletion, the keep of its evidence): one directory open at a time,
// whatever the depth, never through a link, never into a mount point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "unique_fd.h"

namespace preflight {

// A directory as the kernel knows it, to tell whether ".." is still the one we came from.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// An entry as the walk looked at it, never through a link.
struct EntryInfo {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  // A mount point, of any kind: the root of a mount (of another file system, or a bind
  // mount of a directory or file of this one, which shows no change of device), or an
  // entry on another device than the walk's. Never entered, opened up or copied.
  bool mount = false;
};

// Looks at NAME in `dir` as the walk on device `dev` sees it (statx, never following a
// link, never triggering an automount). False with errno set when it cannot be looked at.
bool look_at(int dir, const char* name, dev_t dev, EntryInfo& info);

// Whether the file or directory open at `fd` is a mount point for a walk on `dev`, as
// look_at tells it; false with errno set when it cannot be looked at.
bool fd_is_mount(int fd, dev_t dev, bool& mount);

// Gives NAME in DIR the mode MODE, never through a link: one swapped in under the name
// is refused (EOPNOTSUPP), not followed. False with errno set when it fails.
bool chmod_no_follow(int dir, const char* name, mode_t mode);

// The directory NAME in PARENT, opened to walk into: never through a link (ELOOP or
// ENOTDIR for one), never a mount point (EXDEV: the walk never enters a mount a baker
// made, a bind mount of the same file system included), and, when `open_up`, a
// directory of the effective user that cannot be listed, searched or written is given
// the owner's rwx first (a baker's chmod 0555 or 0000). A mount point is refused before
// anything is changed. Close-on-exec. `id` gets what it is. An invalid descriptor with
// errno set when it cannot be opened.
UniqueFd open_subdir(int parent, const char* name, dev_t dev, bool open_up, DirId& id);

// Replaces `dir` by its parent, which must still be `parent`: a directory renamed
// elsewhere while the walk was below it is noticed (ESTALE) rather than climbed out of.
// False with errno set when the parent cannot be opened or is not `parent`.
bool climb(UniqueFd& dir, const DirId& parent);

// The names in the directory open at `dir` but "." and "..", in name order, read
// through a descriptor of its own (so `dir` keeps its offset), closed before it returns.
// At most `max` are read: a directory that holds more fails with E2BIG as soon as the
// one past `max` is read, so that millions of names are never held to be refused.
// False with errno set when the listing failed; `names` then holds what was read.
bool list_names(int dir, std::vector<std::string>& names, std::size_t max = SIZE_MAX);

// The `max` first names in name order of the directory open at `dir` but "." and "..",
// as list_names reads them, however many it holds: every name is read, at most `max`
// are held, in `names` itself. `more` says whether it holds more than those. False with errno set when the
// listing failed.
bool list_first_names(int dir, std::vector<std::string>& names, std::size_t max, bool& more);

// The id of the directory open at `dir`; false with errno set when fstat fails.
bool dir_id(int dir, DirId& id);

// Where a step of a walk is: the directory open at `dir`, its path from where the walk
// began (the top's name first, "out/sub"; no slash at the end), and the entry `name` in
// it. The path is kept as the walk goes, never rebuilt: a step that needs an entry's
// whole path joins the two, and only when it records it.
struct WalkAt {
  int dir;
  const std::string& path;
  const std::string& name;
};

// What a walk does at each step; steps may throw, which ends the walk (every descriptor
// it holds is closed). Unset steps do nothing.
struct WalkSteps {
  // Each entry of a directory walked, in name order; `error` is 0, or the errno of
  // looking at it (`info` then says nothing). Returns whether to walk into it, which
  // is only done for a directory that is not a mount point.
  std::function<bool(const WalkAt& at, const EntryInfo& info, int error)> visit;
  // The top, or a directory `visit` asked for, could not be opened (open_subdir's errno).
  std::function<void(const WalkAt& at, int error)> refused;
  // Walked into NAME, open at `at.dir` (at.path is its parent's), before its entries.
  std::function<void(const WalkAt& at)> entered;
  // Back in `at.dir` after every entry of NAME was visited.
  std::function<void(const WalkAt& at)> left;
  // Listing `at.dir`'s NAME failed with `error` (E2BIG past max_entries); the names
  // read before the failure are still visited, unless the step throws.
  std::function<void(const WalkAt& at, int error)> unlisted;
};

// How a walk ended.
enum class WalkEnd {
  Done,  // each entry was visited, or refused, as the steps were told
  Lost,  // a climb back through ".." failed (errno set): the rest is out of reach
};

// Walks the directory NAME in `parent` depth first on the device `dev`, with `open_up`
// as open_subdir has it: the top is entered (or refused), then each of its entries
// visited, each directory walked into when visit says so, and left once all of its
// entries were. Any depth with one directory of the walk open at a time (the steps may
// hold more): it climbs back through ".." after checking that it is still the directory
// it came from, and never looks a name up by a path. `listed` counts every name listed;
// a listing that would take it past `max_entries` fails with E2BIG (unlisted).
WalkEnd walk_tree(int parent, const std::string& name, dev_t dev, bool open_up, const WalkSteps& steps,
                  std::uint64_t& listed, std::uint64_t max_entries = UINT64_MAX);

}  // namespace preflight
