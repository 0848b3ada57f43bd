#include "evidence.h"

#include <algorithm>
#include <functional>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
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
#include "excerpt.h"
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

// The path a message names, made only when one is written: an entry's path costs the
// depth of its tree.
using Shown = std::function<std::string()>;

// A new file below `at`; O_EXCL and O_NOFOLLOW: never an existing file or a link.
UniqueFd create_at(int at, const std::string& name, mode_t mode, const Shown& shown) {
  UniqueFd fd = open_at(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) fail_sys(CONTEXT, "openat", shown(), errno);
  return fd;
}

void write_all(const UniqueFd& file, std::string_view bytes, const Shown& shown) {
  while (!bytes.empty()) {
    const ssize_t n = write(file.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "write", shown(), errno);
    if (n == 0) fail_sys(CONTEXT, "write", shown(), EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closed with its error checked: a full disk may show only here.
// The permission bits of the file open at `file`, as created (the umask applied).
mode_t mode_of(const UniqueFd& file, const Shown& shown) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) fail_sys(CONTEXT, "fstat", shown(), errno);
  return st.st_mode & 07777;
}

void close_checked(UniqueFd& file, const Shown& shown) {
  if (close(file.release()) != 0) fail_sys(CONTEXT, "close", shown(), errno);
}

// Returns the file's permission bits, as created.
mode_t write_file_at(int at, const std::string& name, std::string_view bytes, mode_t mode,
                     const Shown& shown) {
  UniqueFd file = create_at(at, name, mode, shown);
  write_all(file, bytes, shown);
  const mode_t kept = mode_of(file, shown);
  close_checked(file, shown);
  return kept;
}

// DIR/CASE of `request`, absolute.
fs::path kept_case_dir(const KeepRequest& request) { return fs::absolute(request.dir) / request.case_name; }

// The path of the entry a walk step is at, below `root`, for a message: built only
// when one is written, and bounded however deep the tree.
std::string path_at(const fs::path& root, const WalkAt& at) {
  std::string path = root.native() + "/";
  if (!at.path.empty()) path += at.path + "/";
  return shown_path(path + at.name);
}

std::string read_link_at(int at, const std::string& name, const Shown& shown) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
    if (n < 0) fail_sys(CONTEXT, "readlinkat", shown(), errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // maybe cut short: try with more room
  }
}

// Copies [from, to) of `in` into `out` at the same offsets.
void copy_range(int in, int out, off_t from, off_t to, std::vector<char>& buf, const StopCheck& stop,
                const Shown& source, const Shown& shown) {
  while (from < to) {
    check_stop(stop);
    const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
    const ssize_t n = pread(in, buf.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "read", source(), errno);
    if (n == 0) return;  // shrunk meanwhile: the rest stays a hole
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail_sys(CONTEXT, "write", shown(), w < 0 ? errno : EIO);
      done += w;
    }
    from += n;
  }
}

// Copies the regular file NAME of `from` (as `info` saw it) into `to`, its holes left
// holes: only the ranges SEEK_DATA finds are written, and the size is set at the end.
// By hand rather than copy_file_range, which keeps holes on some file systems and
// writes them out in full on others. `source` and `shown` name both sides in a message.
// Returns the kept copy's permission bits.
mode_t copy_file_at(int from, int to, const std::string& name, const EntryInfo& info, dev_t dev,
                    const StopCheck& stop, const Shown& source,
                    const Shown& shown) {
  // O_NONBLOCK: a FIFO swapped in under the name since it was looked at must not
  // block the open; it is refused below.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  UniqueFd in = open_at(from, name.c_str(), flags);
  if (!in && errno == EACCES && info.uid == geteuid()) {
    // A file of ours the baker closed, opened up as the deletion would.
    if (chmod_no_follow(from, name.c_str(), (info.mode & 07777) | S_IRUSR)) {
      in = open_at(from, name.c_str(), flags);
    } else {
      errno = EACCES;
    }
  }
  if (!in) fail_sys(CONTEXT, "openat", source(), errno);
  struct stat now;
  if (fstat(in.fd, &now) != 0) fail_sys(CONTEXT, "fstat", source(), errno);
  bool mount = false;
  if (!fd_is_mount(in.fd, dev, mount)) fail_sys(CONTEXT, "statx", source(), errno);
  if (!S_ISREG(now.st_mode) || now.st_ino != info.ino || now.st_dev != info.dev || mount) {
    fail_sys(CONTEXT, "openat", source(), ESTALE);  // swapped meanwhile
  }
  UniqueFd out = create_at(to, name, KEPT_FILE_MODE, shown);
  std::vector<char> buf(COPY_CHUNK);
  const auto size = static_cast<off_t>(info.size);
  for (off_t at = 0; at < size;) {
    off_t data = lseek(in.fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole from here on
    // A file system without SEEK_DATA: all of it is data.
    const bool no_holes = data < 0 && errno == EINVAL;
    if (data < 0 && !no_holes) fail_sys(CONTEXT, "lseek", source(), errno);
    if (no_holes) data = at;
    off_t hole = no_holes ? size : lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) fail_sys(CONTEXT, "lseek", source(), errno);
    hole = std::min(hole, size);
    if (data >= size) break;
    copy_range(in.fd, out.fd, data, hole, buf, stop, source, shown);
    at = hole;
  }
  if (ftruncate(out.fd, size) != 0) fail_sys(CONTEXT, "ftruncate", shown(), errno);
  const mode_t kept = mode_of(out, shown);
  close_checked(out, shown);
  return kept;
}

// Whether an entry of `bytes` more fits a list that holds `used` of KEPT_LIST_MAX_BYTES;
// counted in `used` when it does, in `not_listed` when it does not.
bool room_in_list(std::size_t& used, std::size_t bytes, std::uint64_t& not_listed) {
  if (bytes > KEPT_LIST_MAX_BYTES - used) {
    ++not_listed;
    return false;
  }
  used += bytes;
  return true;
}

// What the keep lists of the trees it copies, each list bounded in bytes.
struct Listed {
  std::vector<KeptFile> files;
  std::vector<std::string> skipped;
  std::vector<KeptLink> links;
  std::vector<KeptFile> over_cap;
  NotListed not_listed;
  // The bytes of paths (and targets) in each list.
  std::size_t files_bytes = 0;
  std::size_t skipped_bytes = 0;
  std::size_t links_bytes = 0;
  std::size_t over_cap_bytes = 0;
};

// One keep's state across dat_dir and out.
struct Keeping {
  int ws = -1;  // the workspace, open
  dev_t ws_dev = 0;
  int stage = -1;  // DIR/CASE as made, open
  dev_t stage_dev = 0;
  const fs::path& workspace;
  const fs::path& kept;  // where `stage` goes
  const StopCheck& stop;
  const KeepRequest& request;
  std::uint64_t budget = 0;  // bytes of files still allowed
  std::uint64_t listed = 0;  // entries of the trees listed so far
};

// Copies the directory NAME of the workspace into the stage, as keep_evidence describes,
// and adds what it kept and left to `listed`. False when there is no NAME to copy.
// Paths are never rebuilt per entry: the walk keeps the one it is at, and an entry's
// whole path is joined only for a list that has room for it or a message.
bool copy_tree(Keeping& k, const std::string& name, Listed& listed) {
  const auto record_path = [](const WalkAt& at) { return at.path + "/" + at.name; };
  const auto path_size = [](const WalkAt& at) { return at.path.size() + 1 + at.name.size(); };
  const auto skip = [&](const WalkAt& at) {
    const std::size_t bytes = at.path.empty() ? at.name.size() : path_size(at);
    if (room_in_list(listed.skipped_bytes, bytes, listed.not_listed.skipped)) {
      listed.skipped.push_back(at.path.empty() ? at.name : record_path(at));
    }
  };
  const auto link = [&](const WalkAt& at, const std::string& target) {
    const std::size_t bytes = (at.path.empty() ? at.name.size() : path_size(at)) + target.size();
    if (room_in_list(listed.links_bytes, bytes, listed.not_listed.links)) {
      listed.links.push_back({at.path.empty() ? at.name : record_path(at), target});
    }
  };

  EntryInfo top;
  if (!look_at(k.ws, name.c_str(), k.ws_dev, top)) {
    if (errno == ENOENT) return false;  // the case failed before it made it
    fail_sys(CONTEXT, "statx", (k.workspace / name).native(), errno);
  }
  const WalkAt top_at{k.ws, "", name};
  if (S_ISLNK(top.mode)) {
    // The baker put a link in its place: recorded as any other link.
    link(top_at, read_link_at(k.ws, name, [&] { return (k.workspace / name).native(); }));
    return true;
  }
  if (!S_ISDIR(top.mode) || top.mount) {
    skip(top_at);  // a FIFO or the like, or a mount
    return true;
  }

  // The kept side: the directory open at `target` is the deepest of `target_ids`, which
  // check each climb back; none open yet means the stage.
  UniqueFd target;
  std::vector<DirId> target_ids;
  WalkSteps steps;
  steps.entered = [&](const WalkAt& at) {
    const int into = target ? target.fd : k.stage;
    if (mkdirat(into, at.name.c_str(), KEPT_DIR_MODE) != 0) fail_sys(CONTEXT, "mkdirat", path_at(k.kept, at), errno);
    DirId id;
    UniqueFd sub = open_subdir(into, at.name.c_str(), k.stage_dev, false, id);
    if (!sub) fail_sys(CONTEXT, "openat", path_at(k.kept, at), errno);
    target = std::move(sub);
    target_ids.push_back(id);
  };
  steps.left = [&](const WalkAt& at) {
    target_ids.pop_back();
    if (target_ids.empty()) {
      target.reset();
    } else if (!climb(target, target_ids.back())) {
      fail_sys(CONTEXT, "openat ..", path_at(k.kept, at), errno);
    }
  };
  steps.refused = [&](const WalkAt& at, int error) {
    if (error == EXDEV) {
      skip(at);  // became a mount point since it was looked at
      return;
    }
    fail_sys(CONTEXT, "openat", path_at(k.workspace, at), error);
  };
  steps.unlisted = [&](const WalkAt& at, int error) {
    if (error == E2BIG) {
      fail("keep evidence: more than " + std::to_string(k.request.max_entries) +
           " entries in dat_dir and out: " + path_at(k.workspace, at));
    }
    fail_sys(CONTEXT, "readdir", path_at(k.workspace, at), error);
  };
  std::uint64_t reached = k.listed;
  steps.visit = [&](const WalkAt& at, const EntryInfo& info, int error) {
    if (k.request.before_entry) k.request.before_entry(++reached);
    check_stop(k.stop);
    const auto source = [&] { return path_at(k.workspace, at); };
    const auto shown = [&] { return path_at(k.kept, at); };
    if (error != 0) fail_sys(CONTEXT, "statx", source(), error);
    // A mount point of any kind (a file bound over one of the tree's included), a
    // FIFO, socket or device: nothing to keep of it.
    const bool special = info.mount || !(S_ISLNK(info.mode) || S_ISREG(info.mode) || S_ISDIR(info.mode));
    if (special) {
      skip(at);
    } else if (S_ISLNK(info.mode)) {
      link(at, read_link_at(at.dir, at.name, source));
    } else if (S_ISREG(info.mode)) {
      // The whole size, holes included: whatever archives the folder reads them as zeros.
      if (info.size > k.budget) {
        if (room_in_list(listed.over_cap_bytes, path_size(at), listed.not_listed.over_cap)) {
          listed.over_cap.push_back({record_path(at), info.size, false, 0, info.mode & 07777});
        }
        return false;
      }
      const mode_t kept = copy_file_at(at.dir, target.fd, at.name, info, k.ws_dev, k.stop, source, shown);
      k.budget -= info.size;
      if (room_in_list(listed.files_bytes, path_size(at), listed.not_listed.files)) {
        listed.files.push_back({record_path(at), info.size, false, 0, info.mode & 07777, kept});
      }
    } else {
      return true;  // a directory of the tree
    }
    return false;
  };
  if (walk_tree(k.ws, name, k.ws_dev, true, steps, k.listed, k.request.max_entries) == WalkEnd::Lost) {
    fail_sys(CONTEXT, "openat ..", (k.workspace / name).native(), errno);
  }
  return true;
}

// A captured stream as a keep keeps it: whole, or its first and last parts with a line
// between them that says how much was left out (as a message quotes it). A spilled one
// is copied in the kernel, never held whole.
KeptFile write_stream_at(int at, const std::string& name, const Capture& bytes, const fs::path& kept) {
  const auto shown = [&] { return (kept / name).native(); };
  UniqueFd file = create_at(at, name, KEPT_FILE_MODE, shown);
  const KeptSpan span = kept_span(bytes);
  std::uint64_t size = span.head + span.tail;
  write_range(bytes, 0, span.head, file.fd, CONTEXT, shown());
  if (span.left_out != 0) {
    const std::string note = left_out_note(span.left_out, bytes.size, "");
    write_all(file, note, shown);
    size += note.size();
    write_range(bytes, bytes.size - span.tail, bytes.size, file.fd, CONTEXT, shown());
  }
  const mode_t kept_mode = mode_of(file, shown);
  close_checked(file, shown);
  return {name, size, false, span.left_out, std::nullopt, kept_mode};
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
  KeptEvidence evidence{kept.native(), {}, {}, {}, {}, {}, {}};
  const UniqueFd ws = open_at(AT_FDCWD, workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!ws) fail_sys(CONTEXT, "open", workspace.native(), errno);
  DirId ws_id;
  if (!dir_id(ws.fd, ws_id)) fail_sys(CONTEXT, "fstat", workspace.native(), errno);
  DirId stage_id;
  if (!dir_id(stage, stage_id)) fail_sys(CONTEXT, "fstat", kept.native(), errno);
  const StopCheck stop = stop_check();
  const std::optional<BakerCall>& call = report.baker_call;
  // The streams first: what they keep is the cap's before the trees share the rest.
  std::uint64_t streams = 0;
  if (call) {
    for (const Capture* stream : {&call->stdout_bytes, &call->stderr_bytes}) {
      const KeptSpan span = kept_span(*stream);
      streams += span.head + span.tail;
    }
  }
  Keeping k{ws.fd, ws_id.dev, stage, stage_id.dev, workspace, kept, stop, request,
            request.max_bytes - std::min(streams, request.max_bytes), 0};
  Listed listed;
  for (const char* name : KEPT_DIRS) {
    // A tree that fails leaves nothing in the lists.
    Listed tree = listed;
    try {
      if (!copy_tree(k, name, tree)) continue;
    } catch (const CheckFailure& e) {
      // Whatever the failure, the rest of the evidence is still worth having.
      remove_tree_at(stage, name);
      notices.push_back(std::string("evidence kept without ") + name + ": " + e.message());
      continue;
    }
    listed = std::move(tree);
  }
  // In name order: command, dat_dir/..., out/..., stderr, stdout.
  if (call) {
    const std::string command = command_text(*call, workspace);
    const mode_t mode =
        write_file_at(stage, "command", command, COMMAND_MODE, [&] { return (kept / "command").native(); });
    evidence.files.push_back({"command", command.size(), false, 0, std::nullopt, mode});
  }
  evidence.files.insert(evidence.files.end(), std::make_move_iterator(listed.files.begin()),
                        std::make_move_iterator(listed.files.end()));
  if (call) {
    evidence.files.push_back(write_stream_at(stage, "stderr", call->stderr_bytes, kept));
    evidence.files.push_back(write_stream_at(stage, "stdout", call->stdout_bytes, kept));
  }
  evidence.skipped = std::move(listed.skipped);
  evidence.links = std::move(listed.links);
  evidence.over_cap = std::move(listed.over_cap);
  evidence.not_listed = listed.not_listed;
  return evidence;
}

// Makes DIR and whatever levels above it are missing, as a report path's are made:
// each with 0777 less the umask, following links the user put on the way.
void make_dirs(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) {
    fail_sys(CONTEXT, "mkdir", shown_path(dir.native()), errno);
  }
  make_dirs(dir.parent_path());
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail_sys(CONTEXT, "mkdir", shown_path(dir.native()), errno);
}

void keep(const fs::path& workspace, CaseReport& report) {
  const KeepRequest& request = *report.keep;
  const fs::path dir = fs::absolute(request.dir);
  // DIR itself may be missing (the first case of a run makes it, with any missing
  // levels above it) or a link the user made: it is the one path followed. Its errors
  // show in the open.
  make_dirs(dir);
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
  if (const auto& claim = report->keep->claim) {
    // Another run of the case failed first: this one's evidence will not be kept.
    const std::lock_guard lock(claim->mutex);
    if (!keep_claim_open(*claim, true)) return "";
  }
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
    // A repeated case keeps one run's evidence (KeepClaim); the lock is held through
    // the keep, so two runs never keep at once.
    std::unique_lock<std::mutex> turn;
    const std::shared_ptr<KeepClaim> claim = report->keep->claim;
    if (claim) {
      turn = std::unique_lock(claim->mutex);
      if (!keep_claim_open(*claim, failing)) return;
    }
    try {
      keep(workspace, *report);
      if (claim && report->kept) {
        claim->run = report->keep->run;
        claim->failed = failing;
      }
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
