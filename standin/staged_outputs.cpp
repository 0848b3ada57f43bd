#include "staged_outputs.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"

namespace preflight {

namespace {

constexpr std::string_view CONTEXT = "write output";
// Leftovers of a killed run may hold a name; a few more tries find a free one.
constexpr int TEMP_NAME_TRIES = 100;

std::string in_dir(const StagedOutputs& outputs, std::string_view name) {
  return outputs.dir_path + "/" + std::string(name);
}

void write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "write", path, errno);
    if (n == 0) fail(std::string(CONTEXT) + ": write " + path + ": wrote no bytes");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fail_sys(CONTEXT, "fsync", path, errno);
}

}  // namespace

StagedOutputs::StagedOutputs(const std::filesystem::path& out) : dir_path(out.native()) {
  int fd;
  do {
    fd = ::open(dir_path.c_str(),
                O_RDONLY | O_DIRECTORY |  // anything else is no output directory
                    O_CLOEXEC);           // no program started from here may inherit it
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys(CONTEXT, "open", dir_path, errno);
  dir.reset(fd);
}

StagedOutputs::~StagedOutputs() {
  if (committed) return;
  // Errors are ignored: this runs while another error is being reported.
  for (const Staged& file : staged) ::unlinkat(dir.fd, file.temp.c_str(), 0);
  for (const std::string& name : placed) ::unlinkat(dir.fd, name.c_str(), 0);
}

void stage_output(StagedOutputs& outputs, std::string_view name, std::string_view content) {
  const std::string base = "." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = base + std::to_string(attempt);
    do {
      fd = ::openat(outputs.dir.fd, temp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL |  // a fresh file of our own, never someone else's
                        O_NOFOLLOW |               // nor one reached through a planted link
                        O_CLOEXEC,                 // no program started from here may inherit it
                    0666);                         // the kernel applies the umask
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno != EEXIST || attempt + 1 == TEMP_NAME_TRIES)) {
      fail_sys(CONTEXT, "open", in_dir(outputs, temp), errno);
    }
  }
  UniqueFd guard(fd);
  // Recorded before writing, so a failed write still removes the temporary.
  outputs.staged.push_back({temp, std::string(name)});
  const std::string path = in_dir(outputs, temp);
  write_all(fd, content, path);
  sync(fd, path);
}

void commit_outputs(StagedOutputs& outputs) {
  while (!outputs.staged.empty()) {
    const StagedOutputs::Staged& file = outputs.staged.front();
    if (::renameat(outputs.dir.fd, file.temp.c_str(), outputs.dir.fd, file.name.c_str()) < 0) {
      fail_sys(CONTEXT, "rename", in_dir(outputs, file.temp) + " to " + file.name, errno);
    }
    outputs.placed.push_back(file.name);
    outputs.staged.erase(outputs.staged.begin());
  }
  // The renames themselves must reach the disk before the run reports success.
  sync(outputs.dir.fd, outputs.dir_path);
  outputs.committed = true;
}

}  // namespace preflight
