#include "evidence.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>  // renameat2
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "dir_walk.h"
#include "remove_tree.h"
#include "shell_word.h"
#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view CONTEXT = "keep evidence";

// The directories of a workspace that are kept: what the cases give the baker.
constexpr const char* KEPT_DIRS[] = {"dat_dir", "out"};

// Files a run of this suite writes into DIR/CASE and nothing else would: an entry in
// the way that holds one of them is evidence an earlier run kept, and is replaced.
constexpr const char* OUR_MARKS[] = {"result.json", "command"};

// Modes of everything kept, less the umask: what any tool that reads or archives the
// folder expects.
constexpr mode_t KEPT_DIR_MODE = 0755;
constexpr mode_t KEPT_FILE_MODE = 0644;
constexpr mode_t COMMAND_MODE = 0755;

// Read and written at a time while copying a file.
constexpr std::size_t COPY_CHUNK = 1 << 20;

// When the copying must stop: with the run, or, for a case stopped before the keep
// began, once its short time is up.
struct StopCheck {
  int cancel_fd = -1;
  bool stopped_before = false;
  Clock::time_point deadline = Clock::time_point::max();
};

bool raised(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

StopCheck stop_check() {
  StopCheck stop{case_cancel_fd()};
  stop.stopped_before = raised(stop.cancel_fd);
  if (stop.stopped_before) stop.deadline = Clock::now() + KEEP_TIME_AFTER_STOP;
  return stop;
}

void check_stop(const StopCheck& stop) {
  if (!stop.stopped_before && raised(stop.cancel_fd)) fail("keep evidence: stopped with the run");
  if (Clock::now() > stop.deadline) {
    fail("keep evidence: stopped: the case was stopped, and keeping took longer than " +
         std::to_string(KEEP_TIME_AFTER_STOP.count()) + "s");
  }
}

UniqueFd open_at(int at, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(at, name, flags | O_CLOEXEC, mode);  // a baker the other case starts must not inherit it
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// A new file below `at`; O_EXCL and O_NOFOLLOW: never an existing file or a link.
UniqueFd create_at(int at, const std::string& name, mode_t mode, const fs::path& shown) {
  UniqueFd fd = open_at(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) fail_sys(CONTEXT, "openat", shown.native(), errno);
  return fd;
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

void write_file_at(int at, const std::string& name, std::string_view bytes, mode_t mode,
                   const fs::path& shown) {
  UniqueFd file = create_at(at, name, mode, shown);
  write_all(file, bytes, shown);
  close_checked(file, shown);
}

// A captured stream; a spilled one is copied in the kernel, never held whole.
void write_capture_at(int at, const std::string& name, const Capture& bytes, const fs::path& shown) {
  UniqueFd file = create_at(at, name, KEPT_FILE_MODE, shown);
  write_whole(bytes, file.fd, CONTEXT, shown.native());
  close_checked(file, shown);
}

// DIR/CASE of `request`, absolute.
fs::path kept_case_dir(const KeepRequest& request) { return fs::absolute(request.dir) / request.case_name; }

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

// Copies [from, to) of `in` into `out` at the same offsets.
void copy_range(int in, int out, off_t from, off_t to, std::vector<char>& buf,
                const StopCheck& stop, const fs::path& source, const fs::path& shown) {
  while (from < to) {
    check_stop(stop);
    const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
    const ssize_t n = pread(in, buf.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "read", source.native(), errno);
    if (n == 0) return;  // shrunk meanwhile: the rest stays a hole
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail_sys(CONTEXT, "write", shown.native(), w < 0 ? errno : EIO);
      done += w;
    }
    from += n;
  }
}

// Copies the regular file NAME of `from` (as `st` saw it) into `to`, its holes left
// holes: only the ranges SEEK_DATA finds are written, and the size is set at the end.
// By hand rather than copy_file_range, which keeps holes on some file systems and
// writes them out in full on others.
void copy_file_at(int from, int to, const std::string& name, const struct stat& st,
                  const StopCheck& stop, const fs::path& source, const fs::path& shown) {
  // O_NONBLOCK: a FIFO swapped in under the name since it was looked at must not
  // block the open; it is refused below.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  UniqueFd in = open_at(from, name.c_str(), flags);
  if (!in && errno == EACCES && st.st_uid == geteuid()) {
    // A file of ours the baker closed, opened up as the deletion would.
    if (fchmodat(from, name.c_str(), (st.st_mode & 07777) | S_IRUSR, AT_SYMLINK_NOFOLLOW) == 0) {
      in = open_at(from, name.c_str(), flags);
    } else {
      errno = EACCES;
    }
  }
  if (!in) fail_sys(CONTEXT, "openat", source.native(), errno);
  struct stat now;
  if (fstat(in.fd, &now) != 0) fail_sys(CONTEXT, "fstat", source.native(), errno);
  if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    fail_sys(CONTEXT, "openat", source.native(), ESTALE);  // swapped meanwhile
  }
  UniqueFd out = create_at(to, name, KEPT_FILE_MODE, shown);
  std::vector<char> buf(COPY_CHUNK);
  const off_t size = st.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = lseek(in.fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole from here on
    // A file system without SEEK_DATA: all of it is data.
    const bool no_holes = data < 0 && errno == EINVAL;
    if (data < 0 && !no_holes) fail_sys(CONTEXT, "lseek", source.native(), errno);
    if (no_holes) data = at;
    off_t hole = no_holes ? size : lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) fail_sys(CONTEXT, "lseek", source.native(), errno);
    hole = std::min(hole, size);
    if (data >= size) break;
    copy_range(in.fd, out.fd, data, hole, buf, stop, source, shown);
    at = hole;
  }
  if (ftruncate(out.fd, size) != 0) fail_sys(CONTEXT, "ftruncate", shown.native(), errno);
  close_checked(out, shown);
}

// A directory on the way down both trees: its path below DIR/CASE's top, what it is
// on both sides (to check the climbs back), and the names still to copy, last first.
// Only the deepest level has descriptors open.
struct Level {
  std::size_t rel_size;  // of `rel` in copy_tree, up to and including this level
  DirId source;
  DirId kept;
  std::vector<std::string> pending;
};

struct Copied {
  std::vector<KeptFile> files;
  std::vector<std::string> skipped;
  std::vector<KeptLink> links;
  std::vector<KeptFile> over_cap;
};

// Copies the directory NAME of the workspace open at `ws` into `stage` (DIR/CASE as
// made, shown as `kept`), as keep_evidence describes. `budget`: the bytes still
// allowed; `entries`: those walked so far. False when there is no NAME to copy.
bool copy_tree(int ws, dev_t ws_dev, int stage, const char* name, const fs::path& workspace,
               const fs::path& kept, const StopCheck& stop, std::uint64_t& budget,
               std::uint64_t& entries, Copied& copied) {
  DirId source_id;
  UniqueFd source = open_subdir(ws, name, ws_dev, true, source_id);
  if (!source && errno == ENOENT) return false;  // the case failed before it made it
  if (!source && errno == ELOOP) {
    // The baker put a link in its place: recorded as any other link.
    copied.links.push_back({name, read_link_at(ws, name, workspace / name)});
    return true;
  }
  if (!source && (errno == ENOTDIR || errno == EXDEV)) {
    copied.skipped.emplace_back(name);  // a FIFO or the like, or a mount
    return true;
  }
  if (!source) fail_sys(CONTEXT, "openat", (workspace / name).native(), errno);
  DirId stage_id;
  if (!dir_id(stage, stage_id)) fail_sys(CONTEXT, "fstat", kept.native(), errno);
  if (mkdirat(stage, name, KEPT_DIR_MODE) != 0) fail_sys(CONTEXT, "mkdirat", (kept / name).native(), errno);
  DirId target_id;
  UniqueFd target = open_subdir(stage, name, stage_id.dev, false, target_id);
  if (!target) fail_sys(CONTEXT, "openat", (kept / name).native(), errno);

  std::string rel = name;
  std::vector<Level> levels;
  const auto push_level = [&](const DirId& from, const DirId& to) {
    std::vector<std::string> names;
    if (!list_names(source.fd, names)) fail_sys(CONTEXT, "readdir", (workspace / rel).native(), errno);
    std::reverse(names.begin(), names.end());
    levels.push_back({rel.size(), from, to, std::move(names)});
  };
  push_level(source_id, target_id);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      rel.resize(levels.back().rel_size);
      if (!climb(source, levels.back().source)) fail_sys(CONTEXT, "openat ..", (workspace / rel).native(), errno);
      if (!climb(target, levels.back().kept)) fail_sys(CONTEXT, "openat ..", (kept / rel).native(), errno);
      continue;
    }
    check_stop(stop);
    if (++entries > KEEP_MAX_ENTRIES) {
      fail("keep evidence: more than " + std::to_string(KEEP_MAX_ENTRIES) +
           " entries in dat_dir and out: " + (workspace / rel).native());
    }
    const std::string entry = std::move(level.pending.back());
    level.pending.pop_back();
    const std::string entry_rel = rel + "/" + entry;
    const fs::path source_path = workspace / entry_rel;
    const fs::path shown = kept / entry_rel;
    struct stat st;
    if (fstatat(source.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail_sys(CONTEXT, "fstatat", source_path.native(), errno);
    }
    if (S_ISLNK(st.st_mode)) {
      copied.links.push_back({entry_rel, read_link_at(source.fd, entry, source_path)});
    } else if (S_ISREG(st.st_mode)) {
      // The whole size, holes included: whatever archives the folder reads them as zeros.
      const auto cost = static_cast<std::uint64_t>(st.st_size);
      if (cost > budget) {
        copied.over_cap.push_back({entry_rel, static_cast<std::uint64_t>(st.st_size), false});
        continue;
      }
      copy_file_at(source.fd, target.fd, entry, st, stop, source_path, shown);
      budget -= cost;
      copied.files.push_back({entry_rel, static_cast<std::uint64_t>(st.st_size), false});
    } else if (S_ISDIR(st.st_mode) && st.st_dev == ws_dev) {
      DirId from;
      UniqueFd sub = open_subdir(source.fd, entry.c_str(), ws_dev, true, from);
      if (!sub) fail_sys(CONTEXT, "openat", source_path.native(), errno);
      if (mkdirat(target.fd, entry.c_str(), KEPT_DIR_MODE) != 0) {
        fail_sys(CONTEXT, "mkdirat", shown.native(), errno);
      }
      DirId to;
      UniqueFd sub_target = open_subdir(target.fd, entry.c_str(), stage_id.dev, false, to);
      if (!sub_target) fail_sys(CONTEXT, "openat", shown.native(), errno);
      source = std::move(sub);
      target = std::move(sub_target);
      rel = entry_rel;
      push_level(from, to);
    } else {
      // A FIFO, socket or device, or a mount a baker made: nothing to keep of it.
      copied.skipped.push_back(entry_rel);
    }
  }
  return true;
}

// The baker's streams as it printed them. One small function: where the bytes come
// from is the capture's business.
void write_streams(int stage, const BakerCall& call, const fs::path& kept) {
  write_capture_at(stage, "stdout", call.stdout_bytes, kept / "stdout");
  write_capture_at(stage, "stderr", call.stderr_bytes, kept / "stderr");
}

// The `command` script: the baker's command line with a fresh copy of the kept dat_dir
// and an empty out of its own in place of the workspace's directories. Found from the
// script's own path, so the folder may be anywhere; everything quoted for the shell.
// It ends by saying how the baker ended, and exits with the baker's status.
std::string command_text(const BakerCall& call, const fs::path& workspace) {
  std::string line = shell_word(call.program);
  for (const std::string& arg : call.arguments) {
    std::string word = shell_word(arg);
    for (const char* name : KEPT_DIRS) {
      if (arg == (workspace / name).native()) word = std::string("\"$work/") + name + "\"";
    }
    line += " " + word;
  }
  return "#!/bin/sh\n"
         "# Runs the baker again as the case ran it, on a fresh copy of dat_dir and an empty\n"
         "# out in a new temporary directory; nothing in this folder is changed.\n" +
         std::string(COMMAND_NOTE) +
         "set -eu\n"
         "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
         "work=$(mktemp -d \"${TMPDIR:-/tmp}/ridgecast-rerun.XXXXXX\")\n"
         "cp -R -- \"$here/dat_dir\" \"$work/dat_dir\"\n"
         "mkdir -- \"$work/out\"\n"
         "echo \"command: running in $work\" >&2\n"
         "status=0\n" +
         line + " || status=$?\n"
         // How it ended, in the words the reports use; a shell sees a baker killed by
         // signal N as status 128 + N, which an exit with that code also gives.
         "if [ \"$status\" -gt 128 ] && signal=$(kill -l \"$((status - 128))\" 2>/dev/null); then\n"
         "  echo \"command: the baker ended: killed by SIG$signal (signal $((status - 128))), or exit $status\" >&2\n"
         "else\n"
         "  echo \"command: the baker ended: exit $status\" >&2\n"
         "fi\n"
         "exit \"$status\"\n";
}

// Whether the entry NAME of `dir` is evidence an earlier run kept.
bool earlier_evidence(int dir, const std::string& name) {
  const UniqueFd fd = open_at(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return false;
  for (const char* mark : OUR_MARKS) {
    struct stat st;
    if (fstatat(fd.fd, mark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// A fresh hidden directory in `dir` named after the case, made exclusively with `mode`.
std::string make_hidden_dir(int dir, const std::string& case_name, const char* what, mode_t mode,
                            const fs::path& shown_dir) {
  constexpr int TRIES = 100;
  std::string name;
  for (int n = 0; n < TRIES; ++n) {
    name = "." + case_name + "." + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
    if (mkdirat(dir, name.c_str(), mode) == 0) return name;
    if (errno != EEXIST) break;
  }
  fail_sys(CONTEXT, "mkdirat", (shown_dir / name).native(), errno);
}

// Renames `from` to `to` in `dir`, never over an entry of that name.
bool rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system that cannot promise it: the entry was checked just before.
  if (errno != EINVAL) return false;
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

// Fills the hidden directory `stage` (shown as `kept`, where it goes).
KeptEvidence fill(const fs::path& workspace, const fs::path& kept, int stage,
                  const CaseReport& report, const KeepRequest& request,
                  std::vector<std::string>& notices) {
  KeptEvidence evidence{kept.native(), {}, {}, {}, {}, {}};
  const UniqueFd ws = open_at(AT_FDCWD, workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!ws) fail_sys(CONTEXT, "open", workspace.native(), errno);
  DirId ws_id;
  if (!dir_id(ws.fd, ws_id)) fail_sys(CONTEXT, "fstat", workspace.native(), errno);
  const StopCheck stop = stop_check();
  std::uint64_t budget = request.max_bytes;
  std::uint64_t entries = 0;
  std::vector<KeptFile> tree_files;
  for (const char* name : KEPT_DIRS) {
    Copied copied;
    try {
      if (!copy_tree(ws.fd, ws_id.dev, stage, name, workspace, kept, stop, budget, entries, copied)) {
        continue;
      }
    } catch (const CheckFailure& e) {
      // Whatever the failure, the rest of the evidence is still worth having.
      remove_tree_at(stage, name);
      notices.push_back(std::string("evidence kept without ") + name + ": " + e.message());
      continue;
    }
    tree_files.insert(tree_files.end(), copied.files.begin(), copied.files.end());
    evidence.skipped.insert(evidence.skipped.end(), copied.skipped.begin(), copied.skipped.end());
    evidence.links.insert(evidence.links.end(), copied.links.begin(), copied.links.end());
    evidence.over_cap.insert(evidence.over_cap.end(), copied.over_cap.begin(), copied.over_cap.end());
  }
  // In name order: command, dat_dir/..., out/..., stderr, stdout.
  const std::optional<BakerCall>& call = report.baker_call;
  if (call) {
    const std::string command = command_text(*call, workspace);
    write_file_at(stage, "command", command, COMMAND_MODE, kept / "command");
    evidence.files.push_back({"command", command.size(), false});
  }
  evidence.files.insert(evidence.files.end(), tree_files.begin(), tree_files.end());
  if (call) {
    write_streams(stage, *call, kept);
    evidence.files.push_back({"stderr", call->stderr_bytes.size, false});
    evidence.files.push_back({"stdout", call->stdout_bytes.size, false});
  }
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
  const UniqueFd dir_fd = open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) fail_sys(CONTEXT, "open", dir.native(), errno);
  const std::string& case_name = request.case_name;
  const fs::path kept = kept_case_dir(request);

  struct stat st;
  const bool in_the_way = fstatat(dir_fd.fd, case_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (in_the_way && !earlier_evidence(dir_fd.fd, case_name)) {
    fail(std::string(CONTEXT) + ": " + kept.native() +
         " is in the way and is not evidence this suite kept (no result.json or command in it)");
  }

  // With the mode DIR/CASE has once renamed into place.
  const std::string stage_name = make_hidden_dir(dir_fd.fd, case_name, "keeping", KEPT_DIR_MODE, dir);
  std::vector<std::string> notices;
  KeptEvidence evidence;
  try {
    DirId dir_where;
    if (!dir_id(dir_fd.fd, dir_where)) fail_sys(CONTEXT, "fstat", dir.native(), errno);
    DirId stage_id;
    UniqueFd stage = open_subdir(dir_fd.fd, stage_name.c_str(), dir_where.dev, false, stage_id);
    if (!stage) fail_sys(CONTEXT, "openat", (dir / stage_name).native(), errno);
    evidence = fill(workspace, kept, stage.fd, report, request, notices);
    std::string earlier;
    if (in_the_way) {
      // Set aside first, so that a failed rename below can put it back.
      earlier = make_hidden_dir(dir_fd.fd, case_name, "earlier", 0700, dir);
      if (renameat(dir_fd.fd, case_name.c_str(), dir_fd.fd, earlier.c_str()) != 0) {
        const int err = errno;
        unlinkat(dir_fd.fd, earlier.c_str(), AT_REMOVEDIR);
        fail_sys(CONTEXT, "renameat", kept.native(), err);
      }
    }
    if (!rename_no_replace(dir_fd.fd, stage_name, case_name)) {
      const int err = errno;
      if (!earlier.empty()) renameat(dir_fd.fd, earlier.c_str(), dir_fd.fd, case_name.c_str());
      fail_sys(CONTEXT, "renameat", kept.native(), err);
    }
    if (!earlier.empty()) {
      remove_tree_at(dir_fd.fd, earlier.c_str());
      notices.push_back("evidence of an earlier run replaced: " + kept.native());
    }
    evidence.dir_fd = std::move(stage);
  } catch (...) {
    // Nothing partly kept.
    remove_tree_at(dir_fd.fd, stage_name.c_str());
    throw;
  }
  report.kept = std::move(evidence);
  report.notices.insert(report.notices.end(), notices.begin(), notices.end());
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
