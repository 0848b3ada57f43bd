// The channel between the suite and a keeper (ridgecast-preflight-keeper, spawn_child.h):
// the plan the suite hands a keeper, the reports the keeper sends back, and the steps a
// report can name. Both programs are built from this pair.
//
// The suite starts the keeper with its end of a SOCK_SEQPACKET socket pair on
// KEEPER_CHANNEL_FD and nothing else of its own, then sends one datagram: a byte, with
// the descriptors of PlanFds attached (SCM_RIGHTS). The plan itself is in the first of
// them, a memfd, since a baker's environment may be far larger than a datagram (up to
// what exec accepts). The keeper answers with Report datagrams; the suite's requests
// after that are single bytes (KEEPER_ASK, KEEPER_STOP).
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preflight {

// Where the suite's spawn puts the keeper's end of its channel.
inline constexpr int KEEPER_CHANNEL_FD = 3;

// What the keeper's own `ps` line and /proc/PID/comm say (at most 15 bytes).
inline constexpr std::string_view KEEPER_NAME = "baker keeper";

// The most bytes of a plan a keeper reads: ten times the 6 MiB of arguments and
// environment that exec accepts at most, so exec's own limit (E2BIG, named as today)
// always comes first, while a plan that is no plan cannot make the keeper allocate
// without bound.
inline constexpr std::size_t PLAN_MAX_BYTES = std::size_t{64} << 20;

// What a keeper is asked to do: run a program and keep it, or set up a sandbox without
// a program, to show that one can be made here, then end.
enum class PlanKind : std::uint32_t { Run = 1, Probe = 2 };

// What the keeper compares before it starts the program, and the suite after each
// run: the file was changed in place when its size or modification time differs, or
// its status change time without a change of its link count. A rename over its path
// or its removal changes only the link count and the status change time of the file
// that was opened: that file, still whole, is what runs.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t nlink = 0;
};
FileStamp stamp_of(const struct stat& st);
bool stamp_changed(const FileStamp& seen, const FileStamp& now);

// What the keeper does with the calls a baker's tree makes on files under its out/
// (a fault check's bakes; fault_points.h in the keeper). Off: no filter is installed,
// and the run is as ever.
enum class FaultMode : std::uint32_t {
  Off = 0,
  Record = 1,  // let every call go on, and log each point
  Crash = 2,   // kill the whole tree just before the `index`-th change under out/
  Fail = 3,    // fail the `index`-th write or sync under out/ with `error`, the call not made
};

// The kinds of change a point is; a write and a sync are also counted apart, as a
// failed write's points.
enum class PointKind : std::uint32_t { Create, Write, Truncate, Rename, Link, Unlink, Mkdir, Sync, End };

struct FaultPlan {
  FaultMode mode = FaultMode::Off;
  std::uint64_t index = 0;  // 1-based: the first change (Crash) or write or sync (Fail)
  int error = 0;            // Fail: the errno the call returns
  // The baker's output directory as the baker sees it, absolute and without links: a
  // call is a point when a path it names, or the file a descriptor it names is open on,
  // is below it.
  std::string out;
};

// One point as the keeper logs it: the call as the baker made it, which process of the
// tree made it, and the counts it had reached.
struct FaultPoint {
  PointKind kind = PointKind::Create;
  std::uint64_t change = 0;  // its place among the changes under out/, from 1
  std::uint64_t write = 0;   // among the writes and syncs, from 1; 0: neither
  std::int32_t pid = 0;      // the thread that made it, as the keeper sees it
  std::string process;       // its name (/proc/PID/comm)
  std::string call;          // "rename", "write", ...
  // The path arguments as the baker passed them, in order; for a call on a descriptor,
  // its number in decimal and the path that descriptor is open on.
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;  // a write's length
  std::string file;         // the path under out/ it changes (the first one named)
};

// A point's bytes in the fault log: a u32 length, then the fields in order.
std::string encode_point(const FaultPoint& point);
// The points in `bytes`, a log as the keeper wrote it; stops at the first record that
// is not whole (a keeper killed mid-write).
std::vector<FaultPoint> decode_points(std::string_view bytes);

// A program to run, or a probe, as the keeper reads it.
struct Plan {
  PlanKind kind = PlanKind::Run;
  // The program's path: its argv[0], its name in every message, and where it is
  // started from when no descriptor of it comes with the plan.
  std::string program;
  std::vector<std::string> args;         // after argv[0]
  std::vector<std::string> environment;  // NAME=VALUE each, in order
  // The program's file-creation mask; absent: the keeper's own, which is the suite's
  // (a spawned process inherits it).
  std::optional<mode_t> umask;
  // A descriptor of the program's file comes with the plan (PlanFds::program): the
  // program is started from it, and refused when it no longer matches `stamp`.
  bool program_fd = false;
  FileStamp stamp;
  // Hermetic: the program runs in a sandbox (sandbox.h) with these binds; empty paths
  // bind nothing (a probe).
  bool sandbox = false;
  std::string sandbox_read_only;
  std::string sandbox_writable;
  std::string sandbox_home;
  // Shown read-only at their own paths besides: the program's file and what the run asks
  // for (--hermetic-bind).
  std::vector<std::string> sandbox_shown;
  // The user's home directory, which the sandbox covers with an empty one of its own;
  // empty: none to cover.
  std::string sandbox_user_home;
  // A directory of the suite's holding tmp, var-tmp and home, bound as the program's
  // private /tmp, /var/tmp and home directory; empty: empty tmpfs mounts instead.
  std::string sandbox_private;
  // A fault check's bake: with a mode other than Off, the fault log's descriptor comes
  // with the plan, after the program's file (PlanFds::fault_log).
  FaultPlan faults;
};

// The directories in Plan::sandbox_private, and where the sandbox shows each (the home
// directory: Plan::sandbox_user_home).
inline constexpr const char* PRIVATE_TMP = "tmp";          // at /tmp
inline constexpr const char* PRIVATE_VAR_TMP = "var-tmp";  // at /var/tmp
inline constexpr const char* PRIVATE_HOME = "home";

// The plan's bytes: a fixed header, then every string with its length.
std::string encode_plan(const Plan& plan);
// The plan, or nullopt when `bytes` are not one this build wrote.
std::optional<Plan> decode_plan(std::string_view bytes);

// The descriptors that come with the plan's datagram, in this order: the plan's memfd;
// for a run the program's standard output and error; with Plan::program_fd the
// program's file, opened for reading; with faults, the log the keeper writes its points
// to (a memfd the suite reads after the run).
enum PlanFd : int { PLAN_FD_PLAN, PLAN_FD_OUT, PLAN_FD_ERR, PLAN_FD_PROGRAM, PLAN_FD_LOG, PLAN_FD_COUNT };

// The keeper's reports, one datagram each (SOCK_SEQPACKET keeps them whole).
enum ReportKind : int {
  REPORT_STARTED,  // values: the program's pid (in a sandbox, its init's), StartNote bits
  REPORT_FAILED,   // values: the KeeperStep or SandboxStep that failed, and errno
  REPORT_EXITED,   // values: the raw wait status; `usage` its rusage
  REPORT_DONE,     // values: how many processes the stop killed, 1 when some could not be listed
  REPORT_ALIVE,    // the answer to KEEPER_ASK
  REPORT_PROBED,   // a probe found everything working
};
struct Report {
  int kind = REPORT_FAILED;
  int values[2] = {0, 0};
  struct rusage usage = {};
};

// What REPORT_STARTED says of how the program was started.
enum StartNote : int {
  // A script whose interpreter could not read the opened file through /dev/fd (no
  // /proc): it was started by its path, which still named that file.
  START_SCRIPT_BY_PATH = 1,
};

// The suite's requests: whether the keeper still answers (REPORT_ALIVE comes back),
// and the stop of everything the program left. Any other byte, and the channel's
// close, ask for the stop too.
inline constexpr char KEEPER_ASK = 'A';
inline constexpr char KEEPER_STOP = 'S';

// The keeper's steps that can fail, each named by its call in a failure's message
// (keeper_step_call). A step's number travels in a report, so they only ever grow.
enum KeeperStep : int {
  STEP_SETSID,
  STEP_PRCTL,
  STEP_SIGACTION,
  STEP_SIGPROCMASK,
  STEP_OPEN,
  STEP_FCNTL,
  STEP_DUP2,
  STEP_DUP3,
  STEP_EXECVE,
  STEP_PIPE2,
  STEP_SIGNALFD,
  STEP_FORK,
  STEP_READ,
  STEP_SOCKETPAIR,
  STEP_RECVMSG,  // the plan's datagram
  STEP_PLAN,     // a plan this keeper cannot read: another build's
  STEP_FSTAT,
  // Not calls, said in words by spawn_child: the program's file no longer matches the
  // plan's stamp (written in place since the suite opened it); a script to be started
  // by its path (no /dev/fd) whose path no longer names the file the suite opened.
  STEP_CHANGED,
  STEP_SCRIPT_PATH,
  // A fault check's: the filter whose listener the keeper answers (seccomp), the
  // no_new_privs it needs, and the hand-over of its listener (sendmsg).
  STEP_NO_NEW_PRIVS,
  STEP_SECCOMP,
  STEP_SENDMSG,
  STEP_PROCESS_VM_READV,
  STEP_NOTIF_RECV,
  STEP_END,
};

// "setsid", "execve", ...; empty for STEP_CHANGED, STEP_SCRIPT_PATH and a number that
// is no KeeperStep.
std::string_view keeper_step_call(int step);

// The sandbox's steps that can fail, numbered after the keeper's own, so one report
// carries either.
enum SandboxStep : int {
  SANDBOX_FIRST_STEP = 64,
  SANDBOX_UNSHARE_USER = SANDBOX_FIRST_STEP,  // user and PID namespaces, in the keeper
  SANDBOX_SETGROUPS,
  SANDBOX_UID_MAP,
  SANDBOX_GID_MAP,
  SANDBOX_FORK_INIT,
  SANDBOX_UNSHARE_REST,  // mount, network, IPC, UTS, in the init
  SANDBOX_HOST_NAME_STEP,
  SANDBOX_LOOPBACK,
  SANDBOX_PRIVATE,
  SANDBOX_CLONE_READ_ONLY,
  SANDBOX_CLONE_WRITABLE,
  SANDBOX_READ_ONLY,
  SANDBOX_TMP,
  SANDBOX_SHM,
  SANDBOX_MOUNT_POINT,
  SANDBOX_BIND_READ_ONLY,
  SANDBOX_BIND_WRITABLE,
  SANDBOX_PROC,
  SANDBOX_INIT,  // its prctl, setsid or signalfd
  SANDBOX_CLONE_HOME,
  SANDBOX_BIND_HOME,
  SANDBOX_ROOT,          // the sandbox's own root, a tmpfs
  SANDBOX_SYSTEM,        // a system directory bound, or its link copied
  SANDBOX_DEV,           // the minimal /dev
  SANDBOX_PRIVATE_DIR,   // a private tmpfs: /var/tmp, /run, the home directory
  SANDBOX_CLONE_SHOWN,   // a shown path (the program's file, --hermetic-bind)
  SANDBOX_BIND_SHOWN,
  SANDBOX_LEVELS,        // the read-only levels above a bind in a private directory
  SANDBOX_PIVOT,         // the root changed to the sandbox's own
  SANDBOX_END_STEP,
};

// Whether `step` is one of the above.
constexpr bool is_sandbox_step(int step) { return step >= SANDBOX_FIRST_STEP && step < SANDBOX_END_STEP; }

}  // namespace preflight
