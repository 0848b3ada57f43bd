// Deletes a directory tree that a baker has had its hands on, without ever leaving it.
#pragma once

#include <filesystem>
#include <string>

namespace preflight {

// What a deletion did not do: the first step that failed, as
// "CALL PATH: DESCRIPTION" (system_error_text without a context), PATH below the tree's
// parent as given, "" when everything went or the tree was already gone.
struct RemoveOutcome {
  bool all = false;  // the whole tree went
  bool gone = false;  // there was no tree to delete: nothing to tell anyone
  std::string first_failure;
};

// Deletes `dir` and everything below it, and returns whether all of it went.
//
// - Descriptor-relative from the parent of `dir` down: a name is looked up only in a
//   directory already open, so a directory renamed or swapped for a link meanwhile
//   never leads outside the tree.
// - Any depth, with at most three descriptors open at once: one walk (dir_walk.h)
//   holds only the directory it is in, and climbs back through ".." after checking
//   that it is still the directory it came from; a tree moved away under it is left.
// - Never follows a link: a link (`dir` itself included) is removed as a link.
// - Never enters a mount point of any kind, a bind mount of the same file system
//   included, nor opens one up: a mount (a baker's) stays, with the directories above it.
// - A directory owned by the effective user that the walk cannot list, search or write
//   (a baker's chmod 0555 or 0000) is given the owner's rwx first.
// - Goes on past every error: each entry is tried, whatever happened to its siblings;
//   what could not be removed stays, with the directories above it.
// - Every descriptor it opens is close-on-exec at birth and closed before it returns.
// Never throws; a tree that is already gone is no error worth reporting (false).
bool remove_tree(const std::filesystem::path& dir) noexcept;

// The same, telling what went wrong first.
RemoveOutcome remove_tree_telling(const std::filesystem::path& dir) noexcept;

// The same below the directory NAME in the directory open at `parent`.
bool remove_tree_at(int parent, const char* name) noexcept;

}  // namespace preflight
