#include "dir_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// A walk that climbs back out of a directory moved elsewhere meanwhile would go on
// in a tree that is not the one it entered: the climb refuses instead.
TEST(DirWalk, AClimbOutOfAMovedDirectoryIsRefused) {
  TestDir t;
  fs::create_directories(t.path / "tree" / "sub");
  fs::create_directories(t.path / "elsewhere");
  const UniqueFd top(open((t.path / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirId top_id;
  ASSERT_TRUE(dir_id(top.fd, top_id));
  struct stat st;
  ASSERT_EQ(fstat(top.fd, &st), 0);

  DirId sub_id;
  UniqueFd sub = open_subdir(top.fd, "sub", st.st_dev, false, sub_id);
  ASSERT_TRUE(sub);
  UniqueFd same = open_subdir(top.fd, "sub", st.st_dev, false, sub_id);
  ASSERT_TRUE(climb(same, top_id));  // still in place: back at the top

  fs::rename(t.path / "tree" / "sub", t.path / "elsewhere" / "sub");
  errno = 0;
  EXPECT_FALSE(climb(sub, top_id));
  EXPECT_EQ(errno, ESTALE);
  DirId after;
  ASSERT_TRUE(dir_id(sub.fd, after));
  EXPECT_EQ(after, sub_id) << "a refused climb must leave the walk where it was";
}

// What the walk is never led into: each row a name that open_subdir refuses, and why.
TEST(DirWalk, OpenSubdirRefusesWhatIsNoDirectoryOfTheTree) {
  TestDir t;
  fs::create_directories(t.path / "dir");
  fs::create_directory_symlink(t.path / "dir", t.path / "link");
  t.write("file", "x");
  const UniqueFd top(open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(fstat(top.fd, &st), 0);
  struct Row {
    const char* name;
    dev_t dev;
    int error;
  };
  const Row rows[] = {
      {"link", st.st_dev, ELOOP},     // a link to a directory: never entered
      {"file", st.st_dev, ENOTDIR},   // not a directory
      {"dir", st.st_dev + 1, EXDEV},  // on another file system than the walk's
      {"none", st.st_dev, ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirId id;
    errno = 0;
    EXPECT_FALSE(open_subdir(top.fd, row.name, row.dev, true, id));
    EXPECT_EQ(errno, row.error);
  }
}

}  // namespace
}  // namespace preflight
