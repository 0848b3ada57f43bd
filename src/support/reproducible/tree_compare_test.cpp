#include "tree_compare.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

TEST(TreeCompare, FindsTheFirstDifferenceInWalkOrder) {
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

TEST(TreeCompare, AMissingTopFailsNamingIt) {
  const TestDir dir;
  fs::create_directories(dir.path / "a");
  EXPECT_EQ(failure_of([&] { compare_trees(dir.path / "a", dir.path / "none", {}); }),
            "compare the bakes' outputs: open " + (dir.path / "none").native() +
                ": No such file or directory (os error 2, ENOENT)");
}

}  // namespace
}  // namespace preflight
