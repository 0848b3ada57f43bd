// Comparing what two bakes left in their output directories: the same names, kinds
// and contents byte for byte, and modes where asked; every differing path found, each
// with its first difference. Streaming: two chunks of file content in memory at a time
// however large the files, and a stretch that is a hole in both files skipped, so a
// sparse file costs what its data does; never through a link, never into a mount
// point, a few descriptors and one path whatever the depth.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preflight {

// The most entries (files, directories, links, anything) compared in each tree: an
// honest bake of one landblock leaves two files. The names the walk holds, of every
// directory it is in together, are bounded by what is left of it: a directory's names
// past that are read, never held, and those of the directories above are let go,
// last in walk order first, as a deeper one's take their place, so memory stays within
// a few times the bound's names whatever the depth (a tree 10 levels deep with 100,000
// names at each level costs what one such level does). Past it the comparison stops
// and says so.
inline constexpr std::uint64_t COMPARE_MAX_ENTRIES = 100'000;

// The most bytes of file contents read from each tree: as much as a keep of the
// evidence keeps (KEEP_MAX_BYTES), far more than an honest bake leaves. A stretch that
// is a hole in both files is skipped unread, so where the file system tells holes
// (SEEK_DATA) a sparse terabyte costs its data; where it cannot (ramfs, NFSv3, some
// FUSE file systems) its zeros are read, and this bound keeps that to seconds. Past it
// the comparison stops and says how much it compared.
inline constexpr std::uint64_t COMPARE_MAX_BYTES = std::uint64_t{256} << 20;

// The most differing paths named, each with its first difference; those past it are
// counted. Enough to show a pattern (every file of a tile set), few enough to read.
inline constexpr std::size_t COMPARE_MAX_NAMED = 20;

// How much of each file is read at a time.
inline constexpr std::size_t COMPARE_CHUNK = std::size_t{64} << 10;

// How many bytes before and after a differing byte a difference shows of each side.
inline constexpr std::size_t DIFFERENCE_CONTEXT = 24;

struct TreeCompareOptions {
  // The mode bits compared on every entry but links; 0: modes are not compared.
  mode_t mode_bits = 0;
  std::uint64_t max_entries = COMPARE_MAX_ENTRIES;
  std::uint64_t max_bytes = COMPARE_MAX_BYTES;
  std::size_t max_named = COMPARE_MAX_NAMED;
  // How a difference names the two trees.
  std::string first_name = "the first tree";
  std::string second_name = "the second tree";
  // Set: only the differences at paths it accepts are named or counted; the walk goes
  // over everything else all the same.
  std::function<bool(std::string_view path)> wanted = nullptr;
};

// A difference of one path, the first one found in it.
struct TreeDifference {
  std::string path;  // relative to the trees' tops, "a/b.jsonl"
  // What differs, with the trees as the options name them: "differs at byte 1043",
  // "differs at byte 12, where it ends in the first tree (12 bytes; 40 in the
  // second tree)", "is in the first tree only", "is a regular file in the first tree
  // and a directory in the second tree", "has mode 0644 in the first tree and 0664 in
  // the second tree" (only the bits compared), "is a link to \"A\" in the first tree
  // and to \"B\" in the second tree", "is a mount point in the first tree only".
  // Nothing below a path that differs so is compared.
  std::string what;
  // For differing contents: the bytes around the first difference on each side
  // (DIFFERENCE_CONTEXT each way, cut at the file's ends), escaped as a C string
  // literal's body: printable ASCII as it is, \\, \", \t, \n, \r, else \xNN; "..."
  // where the window was cut short of the file's start or end.
  std::optional<std::uint64_t> offset;
  std::string first_context;
  std::string second_context;
};

struct TreeComparison {
  // Every differing path in walk order (depth first, the names of each directory in
  // byte order), at most max_named; the rest are counted in `not_named`.
  std::vector<TreeDifference> differences;
  std::uint64_t not_named = 0;
  std::uint64_t entries = 0;  // entries compared in the first tree
  std::uint64_t bytes = 0;    // bytes of contents read from each tree, the larger
  bool cut = false;           // stopped at max_entries
  bool bytes_cut = false;     // stopped at max_bytes

  bool same() const { return differences.empty() && not_named == 0; }
};

// Compares the trees below the directories `first` and `second` (their own modes are
// not compared). A directory the walk cannot list or search that the effective user
// owns (a baker's chmod 0000) is opened up first, as the workspace deletion does, and
// so is a file it cannot read; modes are compared before that. A mount point below
// either top, of any kind (a file bind-mounted over an output too), is compared by
// kind and mode and never entered or read. Stops between chunks
// when the case is cancelled ("CONTEXT: cancelled"). Fails the case with
// "compare the bakes' outputs: CALL PATH: ..." when a call fails.
TreeComparison compare_trees(const std::filesystem::path& first, const std::filesystem::path& second,
                             const TreeCompareOptions& options);

// `bytes` as TreeDifference shows a context: printable ASCII as it is, backslash,
// double quote, TAB, LF and CR escaped, every other byte as \xNN.
std::string escaped_bytes(std::string_view bytes);

}  // namespace preflight
