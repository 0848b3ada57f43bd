// Deletes a directory tree that a baker has had its hands on, without ever leaving it.
#pragma once

#include <filesystem>

namespace preflight {

// How many directory levels below `dir` remove_tree goes into. Each level it is in holds
// one open descriptor until that level is empty, so the bound keeps a deep tree from
// taking the descriptors the other case needs; a subtree below it is left in place.
inline constexpr int REMOVE_TREE_MAX_DEPTH = 128;

// Deletes `dir` and everything below it, and returns whether all of it went.
//
// - Descriptor-relative from the parent of `dir` down: a name is looked up only in a
//   directory already open, so a directory renamed or swapped for a link meanwhile
//   never leads outside the tree.
// - Never follows a link: a link (`dir` itself included) is removed as a link.
// - A directory owned by the effective user that the walk cannot list, search or write
//   (a baker's chmod 0555 or 0000) is given the owner's rwx first.
// - Goes on past every error: each entry is tried, whatever happened to its siblings;
//   what could not be removed stays, with the directories above it.
// - Every descriptor it opens is close-on-exec at birth and closed before it returns.
// Never throws; a tree that is already gone is no error worth reporting (false).
bool remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace preflight
