// Deletes a directory tree that a baker has had its hands on, without ever leaving it.
#pragma once

#include <filesystem>

namespace preflight {

// Deletes `dir` and everything below it, and returns whether all of it went.
//
// - Descriptor-relative from the parent of `dir` down: a name is looked up only in a
//   directory already open, so a directory renamed or swapped for a link meanwhile
//   never leads outside the tree.
// - Any depth, with at most three descriptors open at once: it holds only the
//   directory it is in, and climbs back through ".." after checking that it is still
//   the directory it came from (dir_walk.h); a tree moved away under it is left.
// - Never follows a link: a link (`dir` itself included) is removed as a link.
// - Stays on the file system of `dir`: a mount below it (a baker's) is never entered,
//   and stays, with the directories above it.
// - A directory owned by the effective user that the walk cannot list, search or write
//   (a baker's chmod 0555 or 0000) is given the owner's rwx first.
// - Goes on past every error: each entry is tried, whatever happened to its siblings;
//   what could not be removed stays, with the directories above it.
// - Every descriptor it opens is close-on-exec at birth and closed before it returns.
// Never throws; a tree that is already gone is no error worth reporting (false).
bool remove_tree(const std::filesystem::path& dir) noexcept;

// The same below the directory NAME in the directory open at `parent`.
bool remove_tree_at(int parent, const char* name) noexcept;

}  // namespace preflight
