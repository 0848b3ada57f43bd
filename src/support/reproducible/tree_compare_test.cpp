#include "tree_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// Both trees start as the same small bake (a file, a nested directory with a file and
// a link); each row changes the second, or both, and says what the comparison finds.
struct Row {
  const char* name;
  std::function<void(const fs::path& first, const fs::path& second)> change;
  const char* path;  // nullptr: no difference
  const char* what;
  std::optional<std::uint64_t> offset;
  const char* first_context;
  const char* second_context;
  mode_t mode_bits = 0755;
};

void bake(const fs::path& out) {
  fs::create_directories(out / "sub");
  std::ofstream(out / "0xA9B4.scenery.jsonl") << "{\"x\":0,\"stamp\":\"12:00:01\"}\n{\"x\":1}\n";
  std::ofstream(out / "sub" / "part") << "part";
  fs::create_symlink("../0xA9B4.scenery.jsonl", out / "sub" / "latest");
  ::chmod((out / "0xA9B4.scenery.jsonl").c_str(), 0644);
}

void write(const fs::path& file, const std::string& content) { std::ofstream(file) << content; }

// A sparse file of SIZE bytes: holes but for each piece of data written at its offset.
void sparse(const fs::path& file, std::uint64_t size,
            const std::vector<std::pair<std::uint64_t, std::string>>& data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << file;
  for (const auto& [at, bytes] : data) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// A terabyte: read whole, a sparse file this long would hold a run for hours.
constexpr std::uint64_t TERABYTE = std::uint64_t{1} << 40;

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TreeCompare, FindsTheFirstDifferenceInWalkOrder) {
  // The contexts of differences in sparse files: a few bytes of data after zeros.
  const std::string tail_first = "..." + repeated("\\x00", 22) + "tail";
  const std::string tail_second = "..." + repeated("\\x00", 22) + "tall";
  const std::string end_first = "..." + repeated("\\x00", 24);
  const std::string end_second = "..." + repeated("\\x00", 49) + "...";
  const Row rows[] = {
      {"the same bake", [](const fs::path&, const fs::path&) {}, nullptr, nullptr, {}, "", ""},
      {"a byte differs, shown with both sides' context escaped",
       [](const fs::path&, const fs::path& b) {
         write(b / "0xA9B4.scenery.jsonl", "{\"x\":0,\"stamp\":\"12:00:02\"}\n{\"x\":1}\n");
       },
       "0xA9B4.scenery.jsonl", "differs at byte 23", 23,
       R"({\"x\":0,\"stamp\":\"12:00:01\"}\n{\"x\":1}\n)", R"({\"x\":0,\"stamp\":\"12:00:02\"}\n{\"x\":1}\n)"},
      {"one file ends where the other goes on",
       [](const fs::path&, const fs::path& b) { write(b / "sub" / "part", "part\x01tail"); },
       "sub/part", "differs at byte 4, where it ends in the first tree (4 bytes; 9 in the second tree)", 4,
       "part", "part\\x01tail"},
      {"a name in the first only comes before a later difference",
       [](const fs::path&, const fs::path& b) {
         fs::remove(b / "0xA9B4.scenery.jsonl");
         write(b / "sub" / "part", "other");
       },
       "0xA9B4.scenery.jsonl", "is in the first tree only", {}, "", ""},
      {"a name in the second only",
       [](const fs::path&, const fs::path& b) { write(b / "sub" / "extra", ""); }, "sub/extra",
       "is in the second tree only", {}, "", ""},
      {"a file where a directory was",
       [](const fs::path&, const fs::path& b) {
         fs::remove_all(b / "sub");
         write(b / "sub", "");
       },
       "sub", "is a directory in the first tree and a regular file in the second tree", {}, "", ""},
      {"a link to elsewhere",
       [](const fs::path&, const fs::path& b) {
         fs::remove(b / "sub" / "latest");
         fs::create_symlink("/w/run-1/out/0xA9B4.scenery.jsonl", b / "sub" / "latest");
       },
       "sub/latest",
       "is a link to \"../0xA9B4.scenery.jsonl\" in the first tree and to "
       "\"/w/run-1/out/0xA9B4.scenery.jsonl\" in the second tree",
       {}, "", ""},
      {"a mode in the bits compared",
       [](const fs::path&, const fs::path& b) { ::chmod((b / "0xA9B4.scenery.jsonl").c_str(), 0600); },
       "0xA9B4.scenery.jsonl", "has mode 0644 in the first tree and 0600 in the second tree", {}, "", ""},
      {"a mode only in the bits not compared (a varied umask's)",
       [](const fs::path&, const fs::path& b) { ::chmod((b / "0xA9B4.scenery.jsonl").c_str(), 0664); },
       nullptr, nullptr, {}, "", "", 0755},
      {"modes not compared at all",
       [](const fs::path&, const fs::path& b) { ::chmod((b / "0xA9B4.scenery.jsonl").c_str(), 0600); },
       nullptr, nullptr, {}, "", "", 0},
      {"a difference past the first chunk of a large file",
       [](const fs::path& a, const fs::path& b) {
         std::string big(3 * COMPARE_CHUNK + 7, 'z');
         write(a / "big", big);
         big[2 * COMPARE_CHUNK + 100] = '\0';
         write(b / "big", big);
       },
       "big", "differs at byte 131172", 2 * COMPARE_CHUNK + 100,
       "...zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...",
       "...zzzzzzzzzzzzzzzzzzzzzzzz\\x00zzzzzzzzzzzzzzzzzzzzzzzz..."},
      // Sparse files cost what their data does: a hole in both reads as zeros in both.
      {"the same sparse file a terabyte long",
       [](const fs::path& a, const fs::path& b) {
         for (const fs::path& top : {a, b}) sparse(top / "pad", TERABYTE, {{0, "head"}, {TERABYTE / 2, "middle"}});
       },
       nullptr, nullptr, {}, "", ""},
      {"sparse files that differ in their last bytes",
       [](const fs::path& a, const fs::path& b) {
         sparse(a / "pad", TERABYTE, {{0, "head"}, {TERABYTE - 4, "tail"}});
         sparse(b / "pad", TERABYTE, {{0, "head"}, {TERABYTE - 4, "tall"}});
       },
       "pad", "differs at byte 1099511627774", TERABYTE - 2, tail_first.c_str(), tail_second.c_str()},
      {"zeros written in one where the other has a hole",
       [](const fs::path& a, const fs::path& b) {
         write(a / "pad", "head" + std::string(3 * COMPARE_CHUNK, '\0') + "tail");
         sparse(b / "pad", 4 + 3 * COMPARE_CHUNK + 4, {{0, "head"}, {4 + 3 * COMPARE_CHUNK, "tail"}});
       },
       nullptr, nullptr, {}, "", ""},
      {"a sparse file that ends first, in a hole",
       [](const fs::path& a, const fs::path& b) {
         sparse(a / "pad", TERABYTE / 2, {{0, "head"}});
         sparse(b / "pad", TERABYTE, {{0, "head"}});
       },
       "pad", "differs at byte 549755813888, where it ends in the first tree (549755813888 bytes; 1099511627776 in the second tree)",
       TERABYTE / 2, end_first.c_str(), end_second.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    const fs::path first = dir.path / "first";
    const fs::path second = dir.path / "second" / "at" / "another" / "depth";
    bake(first);
    bake(second);
    row.change(first, second);
    const TreeComparison found = compare_trees(first, second, {row.mode_bits});
    EXPECT_FALSE(found.cut);
    if (row.path == nullptr) {
      EXPECT_FALSE(found.difference) << found.difference->path << " " << found.difference->what;
      continue;
    }
    ASSERT_TRUE(found.difference);
    EXPECT_EQ(found.difference->path, row.path);
    EXPECT_EQ(found.difference->what, row.what);
    EXPECT_EQ(found.difference->offset, row.offset);
    EXPECT_EQ(found.difference->first_context, row.first_context);
    EXPECT_EQ(found.difference->second_context, row.second_context);
  }
}

TEST(TreeCompare, NamesTheTreesAsAskedAndStopsAtTheEntryBound) {
  const TestDir dir;
  const fs::path first = dir.path / "a";
  const fs::path second = dir.path / "b";
  for (const fs::path& top : {first, second}) {
    fs::create_directories(top);
    for (int i = 0; i < 20; ++i) write(top / ("f" + std::to_string(i)), "same");
  }
  write(second / "f9", "else");
  TreeCompareOptions options;
  options.first_name = "the first bake";
  options.second_name = "the second bake";
  const TreeComparison whole = compare_trees(first, second, options);
  ASSERT_TRUE(whole.difference);
  EXPECT_EQ(whole.difference->what, "differs at byte 0");
  EXPECT_EQ(whole.difference->path, "f9");

  write(second / "f9", "same");
  write(second / "f8", "same, and longer");
  options.max_entries = 5;  // f0, f1, f10, f11, f12: f8 is never reached
  const TreeComparison cut = compare_trees(first, second, options);
  EXPECT_FALSE(cut.difference);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.entries, 5u);
  options.max_entries = COMPARE_MAX_ENTRIES;
  const TreeComparison longer = compare_trees(first, second, options);
  ASSERT_TRUE(longer.difference);
  EXPECT_EQ(longer.difference->what,
            "differs at byte 4, where it ends in the first bake (4 bytes; 16 in the second bake)");
}

// Deep trees take a few descriptors (the walk climbs back through ".."), and what a
// baker closed (chmod 000) is opened up, as the workspace deletion does.
TEST(TreeCompare, AnyDepthAndClosedEntriesOfOurs) {
  const TestDir dir;
  const fs::path tops[2] = {dir.path / "a", dir.path / "b"};
  constexpr int DEPTH = 100;  // a descriptor per level and tree would be past the limit below
  for (const fs::path& top : tops) {
    fs::create_directories(top);
    std::string rel = top.native();
    for (int i = 0; i < DEPTH; ++i) {
      rel += "/d";
      ASSERT_EQ(::mkdir(rel.c_str(), 0755), 0);
    }
    write(rel + "/leaf", "leaf");
    write(top / "closed", "closed");
    ::chmod((top / "closed").c_str(), 0);
    ::chmod((top / "d").c_str(), 0);
  }
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit few = old;
  few.rlim_cur = 32;
  ::setrlimit(RLIMIT_NOFILE, &few);
  const TreeComparison found = compare_trees(tops[0], tops[1], {0});
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(found.difference) << found.difference->path << " " << found.difference->what;
  EXPECT_EQ(found.entries, DEPTH + 2u);
}

// The path a difference names is kept as the walk goes: right at the bottom of a deep
// chain, and right again once the walk has climbed out of it.
TEST(TreeCompare, APathIsRightAtAnyDepthAndAfterClimbingOut) {
  constexpr int DEPTH = 3000;
  const std::string chain = repeated("d/", DEPTH);
  // Made level by level through descriptors: the chain's path is past PATH_MAX.
  const auto make = [&](const fs::path& top, const std::string& leaf, const std::string& last) {
    fs::create_directory(top);
    write(top / "z", last);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < DEPTH; ++i) {
      ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
      const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = below;
    }
    const int file = ::openat(at, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(file, leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
    ::close(file);
    ::close(at);
  };
  struct Case {
    const char* name;
    const char* leaf;  // the second tree's
    const char* last;  // the second tree's
    std::string path;
  };
  const Case cases[] = {
      {"at the bottom", "other", "same", chain + "leaf"},
      {"after the chain", "same", "other", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestDir dir;
    make(dir.path / "a", "same", "same");
    make(dir.path / "b", c.leaf, c.last);
    const TreeComparison found = compare_trees(dir.path / "a", dir.path / "b", {0});
    ASSERT_TRUE(found.difference);
    EXPECT_EQ(found.difference->path, c.path);
    EXPECT_EQ(found.difference->what, "differs at byte 0");
  }
}

// A file bind-mounted over an output (a root baker's `mount --bind`) is not the bake's:
// compared as a mount point, never read, so nothing of what is mounted there is quoted.
TEST(TreeCompare, AMountedFileIsComparedAsAMountPointNeverRead) {
  const TestDir dir;
  const fs::path first = dir.path / "first";
  const fs::path second = dir.path / "second";
  bake(first);
  bake(second);
  write(dir.path / "secret-a", "SECRET-A");
  write(dir.path / "secret-b", "SECRET-B");
  const std::string result = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    const auto over = [](const fs::path& from, const fs::path& to) {
      return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (!over(dir.path / "secret-a", first / "sub" / "part")) return "skip: mount";
    std::string text;
    const auto found = [&](const char* label) {
      const TreeComparison c = compare_trees(first, second, {0});
      text += std::string(label) + ": " + (c.difference ? c.difference->path + " " + c.difference->what : "none") + "\n";
    };
    found("one side");
    if (!over(dir.path / "secret-b", second / "sub" / "part")) return "skip: mount";
    found("both sides");
    return text;
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private mount (" << result << ")";
  EXPECT_EQ(result,
            "one side: sub/part is a mount point in the first tree only\n"
            "both sides: none\n");
}

TEST(TreeCompare, AMissingTopFailsNamingIt) {
  const TestDir dir;
  fs::create_directories(dir.path / "a");
  EXPECT_EQ(failure_of([&] { compare_trees(dir.path / "a", dir.path / "none", {}); }),
            "compare the bakes' outputs: open " + (dir.path / "none").native() +
                ": No such file or directory (os error 2, ENOENT)");
}

}  // namespace
}  // namespace preflight
