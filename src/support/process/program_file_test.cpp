#include "program_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// What happens on disk to a program's file after it was opened, and whether the open
// file counts as changed: a change of its own bytes does, however it is hidden; another
// file put at its path does not, as the opened one is what runs.
TEST(ProgramFile, ChangedOnlyWhenTheOpenedFileItselfIsWritten) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool changed;
  };
  const Row rows[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"another file renamed over its path",
       [](const fs::path& path) {
         std::ofstream(path.native() + ".new") << "#!/bin/sh\nexit 7\n";
         fs::rename(path.native() + ".new", path);
       },
       false},
      {"removed", [](const fs::path& path) { fs::remove(path); }, false},
      {"written in place, same size", [](const fs::path& path) { std::ofstream(path) << "#!/bin/sh\nexit 7\n"; },
       true},
      // A copy tool that keeps times: the status change time still moves.
      {"written in place, its modification time put back",
       [](const fs::path& path) {
         struct stat before {};
         ::stat(path.c_str(), &before);
         std::ofstream(path) << "#!/bin/sh\nexit 7\n";
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestDir dir;
    const fs::path path = dir.write("baker", "#!/bin/sh\nexit 0\n", 0755);
    const ProgramFile file = open_program_file(path);
    ASSERT_TRUE(file.fd);
    // Time stamps are the clock's ticks: a change within the same tick would not show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    row.change(path);
    EXPECT_EQ(program_file_changed(file), row.changed);
  }
}

}  // namespace
}  // namespace preflight
