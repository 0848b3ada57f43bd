// The steps of a walk through a tree a baker has had its hands on: one directory open
// at a time, whatever the depth, never through a link, never into another file system.
#pragma once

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

// The directory NAME in PARENT, opened to walk into: never through a link (ELOOP or
// ENOTDIR for one), only when it lies on the file system `dev` (EXDEV for a mount point
// below it: the walk never crosses into a mount a baker made), and, when `open_up`, a
// directory of the effective user that cannot be listed, searched or written is given
// the owner's rwx first (a baker's chmod 0555 or 0000). Close-on-exec. `id` gets what
// it is. An invalid descriptor with errno set when it cannot be opened.
UniqueFd open_subdir(int parent, const char* name, dev_t dev, bool open_up, DirId& id);

// Replaces `dir` by its parent, which must still be `parent`: a directory renamed
// elsewhere while the walk was below it is noticed (ESTALE) rather than climbed out of.
// False with errno set when the parent cannot be opened or is not `parent`.
bool climb(UniqueFd& dir, const DirId& parent);

// The names in the directory open at `dir` but "." and "..", in name order, read
// through a descriptor of its own (so `dir` keeps its offset), closed before it returns.
// False with errno set when the listing failed; `names` then holds what was read.
bool list_names(int dir, std::vector<std::string>& names);

// The id of the directory open at `dir`; false with errno set when fstat fails.
bool dir_id(int dir, DirId& id);

}  // namespace preflight
