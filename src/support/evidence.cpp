#include "evidence.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "case_report.h"
#include "check.h"
#include "shell_word.h"
#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "keep evidence";

// The directories of a workspace that are kept: what the cases give the baker.
constexpr const char* KEPT_DIRS[] = {"dat_dir", "out"};

// A directory below `at`, never through a link. O_CLOEXEC: a baker started by the other
// case must not inherit it.
UniqueFd open_dir_at(int at, const std::string& name, const fs::path& shown) {
  int fd;
  do {
    fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys(CONTEXT, "openat", shown.native(), errno);
  return UniqueFd(fd);
}

// A new file below `at`; O_EXCL and O_NOFOLLOW: never an existing file or a link.
UniqueFd create_at(int at, const std::string& name, mode_t mode, const fs::path& shown) {
  int fd;
  do {
    fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys(CONTEXT, "openat", shown.native(), errno);
  return UniqueFd(fd);
}

void write_all(const UniqueFd& file, std::string_view bytes, const fs::path& shown) {
  while (!bytes.empty()) {
    const ssize_t n = write(file.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "write", shown.native(), errno);
    if (n == 0) fail_sys(CONTEXT, "write", shown.native(), EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closed with its error checked: a full disk may show only here.
void close_checked(UniqueFd& file, const fs::path& shown) {
  if (close(file.release()) != 0) fail_sys(CONTEXT, "close", shown.native(), errno);
}

void write_file_at(int at, const std::string& name, std::string_view bytes, const fs::path& shown) {
  UniqueFd file = create_at(at, name, 0666, shown);
  write_all(file, bytes, shown);
  close_checked(file, shown);
}

// A captured stream; a spilled one is copied in the kernel, never held whole.
void write_capture_at(int at, const std::string& name, const Capture& bytes, const fs::path& shown) {
  UniqueFd file = create_at(at, name, 0666, shown);
  write_whole(bytes, file.fd, CONTEXT, shown.native());
  close_checked(file, shown);
}

// DIR/CASE of `request`, absolute.
fs::path kept_case_dir(const KeepRequest& request) { return fs::absolute(request.dir) / request.case_name; }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The names in the directory `dir` refers to, read through a descriptor of its own.
std::vector<std::string> entries_of(int dir, const fs::path& shown) {
  UniqueFd own = open_dir_at(dir, ".", shown);
  DirStream stream(fdopendir(own.fd));
  if (!stream) fail_sys(CONTEXT, "fdopendir", shown.native(), errno);
  own.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) fail_sys(CONTEXT, "readdir", shown.native(), errno);
  // In name order, so that result.json and the reports list them the same way each time.
  std::sort(names.begin(), names.end());
  return names;
}

struct stat lstat_at(int at, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail_sys(CONTEXT, "fstatat", shown.native(), errno);
  }
  return st;
}

std::string read_link_at(int at, const std::string& name, const fs::path& shown) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
    if (n < 0) fail_sys(CONTEXT, "readlinkat", shown.native(), errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // maybe cut short: try with more room
  }
}

void copy_file_at(int from, int to, const std::string& name, mode_t mode, const fs::path& shown) {
  int in_fd;
  do {
    in_fd = openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (in_fd < 0 && errno == EINTR);
  if (in_fd < 0) fail_sys(CONTEXT, "openat", shown.native(), errno);
  const UniqueFd in(in_fd);
  // The owner can always read and write the copy, whatever the baker made of the original.
  UniqueFd out = create_at(to, name, (mode & 0777) | 0600, shown);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "read", shown.native(), errno);
    if (n == 0) break;
    write_all(out, {buf, static_cast<std::size_t>(n)}, shown);
  }
  close_checked(out, shown);
}

// Copies the entry `name` of `from` into `to` under the same name: `rel` is its path
// below DIR/CASE, `shown` where it is kept, for messages.
void copy_entry(int from, int to, const std::string& name, const fs::path& rel,
                const fs::path& shown, std::vector<std::string>& skipped) {
  const struct stat st = lstat_at(from, name, shown);
  if (S_ISLNK(st.st_mode)) {
    if (symlinkat(read_link_at(from, name, shown).c_str(), to, name.c_str()) != 0) {
      fail_sys(CONTEXT, "symlinkat", shown.native(), errno);
    }
  } else if (S_ISREG(st.st_mode)) {
    copy_file_at(from, to, name, st.st_mode, shown);
  } else if (S_ISDIR(st.st_mode)) {
    if (mkdirat(to, name.c_str(), 0777) != 0) fail_sys(CONTEXT, "mkdirat", shown.native(), errno);
    const UniqueFd sub_from = open_dir_at(from, name, shown);
    const UniqueFd sub_to = open_dir_at(to, name, shown);
    for (const std::string& entry : entries_of(sub_from.fd, shown)) {
      copy_entry(sub_from.fd, sub_to.fd, entry, rel / entry, shown / entry, skipped);
    }
  } else {
    skipped.push_back(rel.native());  // a FIFO, socket or device: nothing to keep of it
  }
}

// Every entry below `dir` but the directories themselves, depth first in name order.
void list_kept(int dir, const fs::path& rel, const fs::path& shown, std::vector<KeptFile>& files) {
  for (const std::string& name : entries_of(dir, shown)) {
    const struct stat st = lstat_at(dir, name, shown / name);
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd sub = open_dir_at(dir, name, shown / name);
      list_kept(sub.fd, rel / name, shown / name, files);
    } else {
      files.push_back({(rel / name).native(), static_cast<std::uint64_t>(st.st_size), S_ISLNK(st.st_mode)});
    }
  }
}

// The baker's command line with the kept directories in place of the workspace's.
std::string command_text(const BakerCall& call, const fs::path& workspace, const fs::path& kept) {
  std::vector<std::string> words{call.program};
  for (const std::string& arg : call.arguments) {
    std::string word = arg;
    for (const char* name : KEPT_DIRS) {
      if (arg == (workspace / name).native()) word = (kept / name).native();
    }
    words.push_back(std::move(word));
  }
  return shell_command(words) + "\n" + COMMAND_NOTE;
}

// Fills DIR/CASE, made empty just now and open as `kept_fd`.
KeptEvidence fill(const fs::path& workspace, const fs::path& kept, UniqueFd kept_fd,
                  const std::optional<BakerCall>& call) {
  KeptEvidence evidence{kept.native(), {}, {}, {}};
  int ws;
  do {
    ws = open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (ws < 0 && errno == EINTR);
  if (ws < 0) fail_sys(CONTEXT, "open", workspace.native(), errno);
  const UniqueFd workspace_fd(ws);
  for (const char* name : KEPT_DIRS) {
    // Moved when it can be, which costs nothing; the workspace is deleted next anyway.
    if (renameat(workspace_fd.fd, name, kept_fd.fd, name) == 0) continue;
    if (errno == ENOENT) continue;  // the case failed before it made it
    if (errno != EXDEV) fail_sys(CONTEXT, "renameat", (workspace / name).native(), errno);
    copy_entry(workspace_fd.fd, kept_fd.fd, name, name, kept / name, evidence.skipped);
  }
  if (call) {
    write_capture_at(kept_fd.fd, "stdout", call->stdout_bytes, kept / "stdout");
    write_capture_at(kept_fd.fd, "stderr", call->stderr_bytes, kept / "stderr");
    write_file_at(kept_fd.fd, "command", command_text(*call, workspace, kept), kept / "command");
  }
  list_kept(kept_fd.fd, {}, kept, evidence.files);
  evidence.dir_fd = std::move(kept_fd);
  return evidence;
}

void keep(const fs::path& workspace, CaseReport& report) {
  const KeepRequest& request = *report.keep;
  const fs::path dir = fs::absolute(request.dir);
  // DIR itself may be missing (the first case of a run makes it) or a link the user
  // made: it is the one path followed. Its errors show in the open.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    fail_sys(CONTEXT, "mkdir", dir.native(), errno);
  }
  int d;
  do {
    d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (d < 0 && errno == EINTR);
  if (d < 0) fail_sys(CONTEXT, "open", dir.native(), errno);
  const UniqueFd dir_fd(d);
  const fs::path kept = kept_case_dir(request);
  // Exclusive: an entry already there (an earlier run's, a link) is never touched.
  if (mkdirat(dir_fd.fd, request.case_name.c_str(), 0777) != 0) {
    fail_sys(CONTEXT, "mkdir", kept.native(), errno);
  }
  try {
    report.kept = fill(workspace, kept, open_dir_at(dir_fd.fd, request.case_name, kept),
                       report.baker_call);
  } catch (...) {
    // Nothing partly kept. remove_all removes a link as a link and never goes through one.
    std::error_code ignored;
    fs::remove_all(kept, ignored);
    throw;
  }
}

}  // namespace

std::string kept_path(std::string_view name) {
  const CaseReport* report = current_case_report();
  if (report == nullptr || !report->keep) return "";
  try {
    return (kept_case_dir(*report->keep) / name).native();
  } catch (const fs::filesystem_error&) {
    return "";  // no working directory to make DIR absolute with: the keep fails too
  }
}

void keep_evidence(const fs::path& workspace, bool failing) noexcept {
  CaseReport* report = current_case_report();
  if (report == nullptr || !report->keep || (!report->keep->always && !failing)) return;
  try {
    try {
      keep(workspace, *report);
    } catch (const CheckFailure& e) {
      report->notices.push_back("evidence not kept: " + e.message());
    } catch (const std::exception& e) {
      report->notices.push_back(std::string("evidence not kept: ") + e.what());
    }
  } catch (...) {
    // Only allocation can throw here; a release must never fail the case.
  }
}

}  // namespace preflight
