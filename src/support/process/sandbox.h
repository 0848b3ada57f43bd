// A hermetic run: the walls a program is started behind so that it sees nothing of the
// machine but what its run gives it. Made by the program's keeper (spawn_child.h) and a
// small init of the suite's own, with the kernel's namespaces:
//  - user: the suite's user and group, mapped to themselves, the only ones there;
//  - PID: the init is process 1, the program process 2; the program sees only its own
//    tree, and when the init ends the kernel kills whatever is left in it;
//  - mount: the whole system read-only, the run's read-only directory (dat_dir) and
//    writable one (out), and a varied home directory if it has one, bound at their own
//    paths, a private empty tmpfs on /tmp and /dev/shm, a /proc of the namespace's own;
//  - network: nothing but its own loopback, up;
//  - IPC and UTS: its own, with the host name SANDBOX_HOST_NAME;
//  - an environment of SANDBOX_ENVIRONMENT and the variables passed through.
// The program's raw wait status and rusage are what the init's wait4 gives, as a plain
// run's are the keeper's: a death by signal stays one, the figures are the program's.
//
// The functions that run in the keeper or the init (after a fork of a threaded process)
// are async-signal-safe and allocate nothing; the rest run in the suite.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preflight {

// The environment a sandboxed program starts with. A fixed PATH of the system's own
// directories; HOME and TMPDIR the private /tmp, empty at the start; a locale that
// every glibc since 2.35 has built in, UTF-8 but otherwise C; a time zone that needs no
// file. No LC_* variable, so LANG decides.
inline constexpr std::array<std::string_view, 5> SANDBOX_ENVIRONMENT = {
    "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp", "LANG=C.UTF-8", "TZ=UTC"};

// The host name inside: a name that resolves (to the loopback) on any system.
inline constexpr std::string_view SANDBOX_HOST_NAME = "localhost";

// What `ps` and the program's /proc/1/comm call the init (at most 15 bytes).
inline constexpr std::string_view SANDBOX_INIT_NAME = "baker init";

// What a run asks of the sandbox: the names of the suite's variables that pass through
// to the program, with the suite's values (a name the suite lacks stays absent; a name
// of SANDBOX_ENVIRONMENT takes the suite's value instead).
struct SandboxSettings {
  std::vector<std::string> passed;
};

// One program's sandbox, made in the suite before its keeper is forked.
struct Sandbox {
  std::vector<std::string> environment;  // NAME=VALUE, in order
  std::string read_only;                 // bound read-only at its own path
  std::string writable;                  // bound writable at its own path
  // A home directory of the program's own, bound writable at its own path: a second
  // bake's varied HOME (ChildConditions), which the private /tmp would hide or which
  // the read-only system would close. Empty: none; HOME is then the private /tmp.
  std::string home;
};

// The environment a sandboxed program starts with: SANDBOX_ENVIRONMENT and the variables
// passed through, with the suite's own values (never changed while cases run).
std::vector<std::string> sandbox_environment(const SandboxSettings& settings);

// The sandbox of a program run on `read_only` and `writable` (absolute paths), with
// sandbox_environment(settings).
Sandbox make_sandbox(const SandboxSettings& settings, std::string read_only, std::string writable);

// The sandbox's paths as the init reads them: pointers into a Sandbox, made before the
// fork. Null paths: no binds (the start-up probe; a run without a home of its own).
struct SandboxView {
  const char* read_only = nullptr;
  const char* writable = nullptr;
  const char* home = nullptr;
};

// The steps that can fail, numbered after the keeper's own (spawn_child.cpp), so one
// report carries either.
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
  SANDBOX_END_STEP,
};

// Whether `step` is one of the above; allocation-free, for the keeper.
constexpr bool is_sandbox_step(int step) { return step >= SANDBOX_FIRST_STEP && step < SANDBOX_END_STEP; }

// What a failed step did, for messages: "unshare user and PID namespaces",
// "mount proc on /proc"; `sandbox` names the bound paths (null: none). Empty for a
// number that is no sandbox step.
std::string sandbox_step_text(int step, const Sandbox* sandbox);

// In the keeper, before it forks the init: new user and PID namespaces, its effective
// user and group mapped to themselves. Returns -1, or the step that failed with errno set.
int enter_sandbox_namespaces();

// What the init needs of the keeper, which forked it: the calls that start the program
// and report its end on the keeper's channel. Plain function pointers: nothing here
// may allocate.
struct InitCalls {
  const void* context;
  // Starts the program as the init's child, whose parent is process 1; its pid, or it
  // writes its failure to `report_fd` and ends the init. Closes the program's streams.
  pid_t (*start)(const void* context, int report_fd);
  void (*exited)(int status, const struct rusage& usage);  // the program's end
  void (*done)(std::size_t killed);                       // the last report
  void (*alive)();  // the answer to a question the keeper passed on (ask_sandbox_init)
};

// The init, in the keeper's new PID namespace (process 1): sets up the rest of the
// sandbox, starts the program, and writes a failed step and errno (two ints) to
// `report_fd`, as the program's start does; closes it once the program has exec'd. Then
// waits on `link` (a SOCK_SEQPACKET socket whose other end the keeper holds): one byte
// lets it go on, so its reports follow the keeper's; it reaps what ends, reporting the
// program's end through `calls`, and answers each question (ask_sandbox_init) through
// `calls`, so that an init a tracer holds is found out; any other byte or the link's
// close has it kill and reap
// everything in the namespace, report how many it killed besides the program (and the
// program's end, if the kill ended it), and exit. Dies with the keeper (its parent-death
// signal), and the kernel then kills the whole namespace.
[[noreturn]] void run_sandbox_init(const SandboxView& view, const InitCalls& calls, int report_fd,
                                   int link);

// In the keeper: lets the init go on once its own report that the program started is sent.
void release_sandbox_init(int link);

// In the keeper: passes the suite's question whether it still answers on to the init,
// which reports the program's end and so must answer it itself.
void ask_sandbox_init(int link);

// In the keeper: has the init stop everything (continuing it first, in case job control
// stopped it) and waits until it has ended, reaping it.
void stop_sandbox_init(int link, pid_t init);

// Why --hermetic cannot be honoured here, and what the user can do about it.
struct SandboxRefusal {
  std::string failure;  // the step and the system's error
  std::string reason;
  std::string remedy;
};

// Sets up a sandbox, without a program, in a child process; nullopt when every step
// worked. For the start of a run, before any thread but the caller's exists.
std::optional<SandboxRefusal> probe_sandbox();

// The refusal for a step that failed with `err`, naming the likely cause from the
// system's settings: `sysctl` reads one of them and gives its value or nullopt: a
// /proc/sys path, or "/proc/self/status:Seccomp" for that field. Separate from
// probe_sandbox so each cause can be tested.
SandboxRefusal sandbox_refusal(int step, int err,
                               std::optional<std::string> (*sysctl)(const char* path));

// Texts a program prints when it meets a wall (the system's own messages for the
// errors it gets), and what each says of the sandbox.
struct WallSign {
  std::string_view printed;
  std::string_view wall;
};
inline constexpr std::array<WallSign, 4> WALL_SIGNS = {{
    {"Read-only file system", "the sandbox lets it write only in out, /tmp and /dev/shm"},
    {"Connection refused", "the sandbox has no network but its own loopback"},
    {"Network is unreachable", "the sandbox has no network but its own loopback"},
    {"Temporary failure in name resolution", "no name server is reachable from the sandbox"},
}};

// The notice a failed case gets when its baker ran in a sandbox: that it did, its walls,
// and how to tell whether they are the cause.
std::string sandbox_notice(const SandboxSettings& settings);

// The notice for a wall sign the baker printed.
std::string wall_notice(const WallSign& sign);

}  // namespace preflight
