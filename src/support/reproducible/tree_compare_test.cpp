#include "tree_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "test_support.h"

// This test program counts the heap its operator new hands out, to see what the
// comparison holds at its peak.
namespace {
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = heap_live += malloc_usable_size(p);
  for (std::size_t peak = heap_peak; live > peak && !heap_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace preflight {
namespace {

namespace fs = std::filesystem;

// The most heap `body` held at once beyond what was held before it.
std::size_t peak_heap_of(const std::function<void()>& body) {
  const std::size_t before = heap_live;
  heap_peak = before;
  body();
  return heap_peak - before;
}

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

TEST(TreeCompare, FindsEachPathsFirstDifference) {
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
      EXPECT_TRUE(found.same()) << found.differences.front().path << " " << found.differences.front().what;
      continue;
    }
    ASSERT_FALSE(found.differences.empty());
    const TreeDifference& difference = found.differences.front();
    EXPECT_EQ(difference.path, row.path);
    EXPECT_EQ(difference.what, row.what);
    EXPECT_EQ(difference.offset, row.offset);
    EXPECT_EQ(difference.first_context, row.first_context);
    EXPECT_EQ(difference.second_context, row.second_context);
  }
}

// Every differing path is found in walk order, the walk going on past each (and into a
// directory whose mode differs), as many named as asked and the rest counted.
TEST(TreeCompare, NamesEveryDifferingPathWithinItsBound) {
  const TestDir dir;
  const fs::path first = dir.path / "a";
  const fs::path second = dir.path / "b";
  for (const fs::path& top : {first, second}) {
    fs::create_directories(top / "sub");
    for (const char* name : {"f1", "f2", "f3", "sub/g"}) write(top / name, "same");
  }
  write(second / "f1", "else");
  fs::remove(second / "f2");
  ::chmod((second / "sub").c_str(), 0700);
  write(second / "sub" / "g", "same, and longer");
  TreeCompareOptions options;
  options.mode_bits = 0755;
  options.first_name = "the first bake";
  options.second_name = "the second bake";
  const TreeComparison all = compare_trees(first, second, options);
  std::vector<std::string> found;
  for (const TreeDifference& d : all.differences) found.push_back(d.path + " " + d.what);
  EXPECT_EQ(found, (std::vector<std::string>{
                       "f1 differs at byte 0",
                       "f2 is in the first bake only",
                       "sub has mode 0755 in the first bake and 0700 in the second bake",
                       "sub/g differs at byte 4, where it ends in the first bake (4 bytes; 16 in the second bake)",
                   }));
  EXPECT_EQ(all.not_named, 0u);
  EXPECT_EQ(all.entries, 5u);

  options.max_named = 1;
  const TreeComparison named = compare_trees(first, second, options);
  ASSERT_EQ(named.differences.size(), 1u);
  EXPECT_EQ(named.differences.front().path, "f1");
  EXPECT_EQ(named.not_named, 3u);
}

// The entry bound holds across directories: the walk compares exactly max_entries
// entries in walk order, whichever directories they are in and whichever side a name
// is on, and a difference past them is never reached.
TEST(TreeCompare, TheEntryBoundHoldsAcrossDirectories) {
  const TestDir dir;
  const fs::path first = dir.path / "a";
  const fs::path second = dir.path / "b";
  // In walk order: a, a/p, a/q (first only), b, b/r, b/s, c, d.
  for (const fs::path& top : {first, second}) {
    fs::create_directories(top / "a");
    fs::create_directories(top / "b");
    for (const char* name : {"a/p", "b/r", "b/s", "c", "d"}) write(top / name, "same");
  }
  write(first / "a" / "q", "");
  write(second / "b" / "s", "else");
  write(second / "d", "else");
  struct Row {
    std::uint64_t max_entries;
    std::vector<std::string> paths;
    bool cut;
  };
  const Row rows[] = {
      {8, {"a/q", "b/s", "d"}, false},
      {7, {"a/q", "b/s"}, true},  // d, the one past the bound, in the top directory
      {6, {"a/q", "b/s"}, true},
      {5, {"a/q"}, true},  // b/s, the one past the bound, in another directory
      {3, {"a/q"}, true},
      {2, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_entries);
    TreeCompareOptions options;
    options.max_entries = row.max_entries;
    const TreeComparison found = compare_trees(first, second, options);
    std::vector<std::string> paths;
    for (const TreeDifference& d : found.differences) paths.push_back(d.path);
    EXPECT_EQ(paths, row.paths);
    EXPECT_EQ(found.cut, row.cut);
    EXPECT_EQ(found.entries, row.max_entries);
  }
}

// What the comparison holds of the names it lists is bounded by the entry bound, not
// by the size of a directory nor by the depth: a directory's names past what is left of
// the bound are read and dropped, and those the levels above hold are let go as a deeper
// level's take their place. A tree is compared with itself: the walk reads both sides
// all the same, at half the files to make.
TEST(TreeCompare, TheNamesHeldStayWithinTheBoundWhateverTheWidthOrDepth) {
  constexpr std::size_t NAME = 200;  // so the names, not the walk's fixed costs, weigh
  const auto name = [](char lead, int i) {
    std::string text = std::string(1, lead) + std::to_string(i);
    text.resize(NAME, 'x');
    return text;
  };
  // Each name costs its bytes and a string's own size, on each side; a bound's worth of
  // listing may be held twice while a deeper level's replaces the ones above it.
  const auto bound_bytes = [](std::uint64_t max_entries) {
    return std::uint64_t{4} * max_entries * (NAME + 1 + sizeof(std::string) + 16) + 4 * COMPARE_CHUNK +
           (std::size_t{64} << 10);
  };
  struct Row {
    const char* name;
    int levels;
    int names_per_level;  // each level's first name is the next level's directory
    std::uint64_t max_entries;
  };
  const Row rows[] = {
      {"one directory of many names, far past the bound", 1, 20'000, 500},
      {"levels whose names together are many times the bound", 8, 3'000, 3'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    std::string at = (dir.path / "t").native();
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    for (int level = 0; level < row.levels; ++level) {
      for (int i = 1; i < row.names_per_level; ++i) {
        const int fd = ::open((at + "/" + name('f', i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
      at += "/" + name('d', level);
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    }
    TreeCompareOptions options;
    options.max_entries = row.max_entries;
    TreeComparison found;
    const std::size_t peak = peak_heap_of([&] { found = compare_trees(dir.path / "t", dir.path / "t", options); });
    EXPECT_TRUE(found.same());
    EXPECT_TRUE(found.cut);
    EXPECT_EQ(found.entries, row.max_entries);
    EXPECT_LE(peak, bound_bytes(row.max_entries));
  }
}

// Where the file system cannot tell holes (ramfs), a sparse file's zeros are read as
// data: the byte bound stops the comparison there and says how much it read.
TEST(TreeCompare, TheBytesReadAreBoundedWhereHolesCannotBeTold) {
  const TestDir dir;
  const std::string result = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    if (::mount("ramfs", dir.path.c_str(), "ramfs", 0, nullptr) != 0) {
      return "skip: mount ramfs: " + std::string(std::strerror(errno));
    }
    for (const char* side : {"a", "b"}) {
      fs::create_directories(dir.path / side);
      sparse(dir.path / side / "pad", TERABYTE, {{0, "head"}});
    }
    TreeCompareOptions options;
    options.max_bytes = std::uint64_t{8} << 20;  // a terabyte read whole would never end
    const TreeComparison found = compare_trees(dir.path / "a", dir.path / "b", options);
    return std::string(found.same() ? "same" : "differs") + " bytes_cut=" + (found.bytes_cut ? "yes" : "no") +
           " bytes=" + std::to_string(found.bytes);
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no ramfs here (" << result << ")";
  EXPECT_EQ(result, "same bytes_cut=yes bytes=" + std::to_string(std::uint64_t{8} << 20));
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
  EXPECT_TRUE(found.same()) << found.differences.front().path << " " << found.differences.front().what;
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
    ASSERT_EQ(found.differences.size(), 1u);
    EXPECT_EQ(found.differences.front().path, c.path);
    EXPECT_EQ(found.differences.front().what, "differs at byte 0");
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
      text += std::string(label) + ": " +
              (c.same() ? std::string("none") : c.differences.front().path + " " + c.differences.front().what) + "\n";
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
