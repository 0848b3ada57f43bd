// The keeper's side of a hermetic run (sandbox.h): the user and PID namespaces it
// enters, and the init it forks there, process 1 of the sandbox, which puts up the
// walls in new mount, network, IPC and UTS namespaces, starts the program as its child
// and reaps, reports and at the end kills everything in the namespace.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace preflight {

// The host name inside: a name that resolves (to the loopback) on any system.
inline constexpr std::string_view SANDBOX_HOST_NAME = "localhost";

// What `ps` and the program's /proc/1/comm call the init (at most 15 bytes).
inline constexpr std::string_view SANDBOX_INIT_NAME = "baker init";

// The sandbox's paths as the init binds them. Null paths: no bind (a probe; a run
// without a home of its own).
struct SandboxView {
  const char* read_only = nullptr;
  const char* writable = nullptr;
  const char* home = nullptr;
  // Shown read-only at their own paths: the program's file, --hermetic-bind paths.
  const char* const* shown = nullptr;
  std::size_t shown_count = 0;
  // The user's home directory, covered with an empty one; null: none.
  const char* user_home = nullptr;
  // Holds tmp, var-tmp and home, bound as the private /tmp, /var/tmp and home directory,
  // so that what the program leaves there can be listed once it has ended; null: empty
  // tmpfs mounts instead.
  const char* private_dir = nullptr;
};

// The sandbox's working directory: its private /tmp, which is also HOME and TMPDIR.
inline constexpr std::string_view SANDBOX_WORKING_DIRECTORY = "/tmp";

// In the keeper, before it forks the init: new user and PID namespaces, its effective
// user and group mapped to themselves. Returns -1, or the step that failed with errno
// set (keeper_channel.h's SandboxStep).
int enter_sandbox_namespaces();

// What the init needs of the keeper, which forked it: the calls that start the program
// and report its end on the keeper's channel, which the init shares.
struct InitCalls {
  const void* context;
  // Starts the program as the init's child, whose parent is process 1; its pid, or it
  // writes its failure to `report_fd` and ends the init. Closes the program's streams.
  pid_t (*start)(const void* context, int report_fd);
  void (*exited)(int status, const struct rusage& usage);  // the program's end
  void (*done)(std::size_t killed);                       // the last report
  void (*alive)();  // the answer to a question the keeper passed on (ask_sandbox_init)
};

// The init, in the keeper's new PID namespace (process 1): not dumpable, sets up the
// rest of the sandbox, starts the program, and writes a failed step and errno (two
// ints) to `report_fd`, as the program's start does; closes it once the program has
// exec'd. Then waits on `link` (a SOCK_SEQPACKET socket whose other end the keeper
// holds): one byte lets it go on, so its reports follow the keeper's; it reaps what
// ends, reporting the program's end through `calls`, and answers each question
// (ask_sandbox_init) through `calls`, so that an init a tracer holds is found out; any
// other byte or the link's close has it kill and reap everything in the namespace,
// report how many it killed besides the program (and the program's end, if the kill
// ended it), and exit. Dies with the keeper (its parent-death signal), and the kernel
// then kills the whole namespace.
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

// In the keeper, for a probe: enters the namespaces and has a child there set up a
// sandbox that binds nothing; -1 when every step worked, else the step that failed
// with errno set.
int probe_sandbox_here();

}  // namespace preflight
