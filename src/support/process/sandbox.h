// A hermetic run: the walls a program is started behind so that it sees nothing of the
// machine but what its run gives it. Made by the program's keeper (spawn_child.h) and a
// small init the keeper forks (sandbox_init.h), with the kernel's namespaces:
//  - user: the suite's user and group, mapped to themselves, the only ones there;
//  - PID: the init is process 1, the program process 2; the program sees only its own
//    tree, and when the init ends the kernel kills whatever is left in it;
//  - mount: a root of its own with nothing of the host's but what is bound there: the
//    system's directories read-only, the run's read-only directory (dat_dir) and
//    writable one (out), a varied home directory if it has one, the program's file and
//    the paths the run shows, at their own paths; private /tmp, /var/tmp, /run,
//    /dev/shm and home directory, a minimal /dev, a /proc of the namespace's own;
//  - network: nothing but its own loopback, up;
//  - IPC and UTS: its own, with the host name "localhost";
//  - an environment of SANDBOX_ENVIRONMENT and the variables passed through.
// The program's raw wait status and rusage are what the init's wait4 gives, as a plain
// run's are the keeper's: a death by signal stays one, the figures are the program's.
// This pair is the suite's side: what a sandbox is made of, and what the suite says
// of one.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper_channel.h"

namespace preflight {

// The environment a sandboxed program starts with. A fixed PATH of the system's own
// directories; HOME and TMPDIR the private /tmp, empty at the start; a locale that
// every glibc since 2.35 has built in, UTF-8 but otherwise C; a time zone that needs no
// file. No LC_* variable, so LANG decides.
inline constexpr std::array<std::string_view, 5> SANDBOX_ENVIRONMENT = {
    "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp", "LANG=C.UTF-8", "TZ=UTC"};

// What a run asks of the sandbox: the names of the suite's variables that pass through
// to the program, with the suite's values (a name the suite lacks stays absent; a name
// of SANDBOX_ENVIRONMENT takes the suite's value instead).
struct SandboxSettings {
  std::vector<std::string> passed;
  // Paths of the host shown read-only at their own places (--hermetic-bind), absolute.
  std::vector<std::string> shown;
  // The user's home directory, which the sandbox covers with an empty one; empty: none
  // to cover (user_home).
  std::string user_home;
};

// The home directory the password database names for this process's user, where the
// sandbox is to cover it: empty when there is none, when it is missing, or when it is
// a directory the sandbox shows anyway (/, a system directory) or makes private.
std::string user_home();

// One program's sandbox, made in the suite before its keeper is started.
struct Sandbox {
  std::vector<std::string> environment;  // NAME=VALUE, in order
  std::string read_only;                 // bound read-only at its own path
  std::string writable;                  // bound writable at its own path
  // A home directory of the program's own, bound writable at its own path: a second
  // bake's varied HOME (ChildConditions), which the private /tmp would hide or which
  // the read-only system would close. Empty: none; HOME is then the private /tmp.
  std::string home;
  // Shown read-only at their own paths: the program's file, the run's --hermetic-bind.
  std::vector<std::string> shown;
  std::string user_home;  // covered with an empty directory (SandboxSettings)
  // A directory of the suite's whose tmp, var-tmp and home are the program's private
  // /tmp, /var/tmp and home directory (make_private_dirs), so that what it leaves there
  // can be listed; empty: empty tmpfs mounts, gone with the sandbox.
  std::string private_dir;
};

// How many names of each private directory the stray files' notice lists: enough to
// show what a baker leaves (a cache, a lock, a log), few enough that one that leaves
// thousands never makes a long notice; "and more" says there are others.
inline constexpr std::size_t STRAY_NAMES_SHOWN = 8;

// Makes a new directory in `under` for `sandbox.private_dir`, and the three directories
// in it, this user's only: each bake has its own, however many share a workspace.
void make_private_dirs(Sandbox& sandbox, const std::string& under);

// What the program left in its private /tmp, /var/tmp and home directory, in a notice
// that names the first STRAY_NAMES_SHOWN names of each in name order; empty when it
// left nothing. The mount points the sandbox made there for its binds are not counted.
std::string stray_files_notice(const Sandbox& sandbox);

// The environment a sandboxed program starts with: SANDBOX_ENVIRONMENT and the variables
// passed through, with the suite's own values (never changed while cases run).
std::vector<std::string> sandbox_environment(const SandboxSettings& settings);

// The sandbox of `program` run on `read_only` and `writable` (absolute paths), with
// sandbox_environment(settings); the program's file is shown where its links lead.
Sandbox make_sandbox(const SandboxSettings& settings, const std::string& program, std::string read_only,
                     std::string writable);

// What a failed step did, for messages: "unshare user and PID namespaces",
// "mount proc on /proc"; `sandbox` names the bound paths (null: none). Empty for a
// number that is no sandbox step.
std::string sandbox_step_text(int step, const Sandbox* sandbox);

// Why --hermetic cannot be honoured here, and what the user can do about it.
struct SandboxRefusal {
  std::string failure;  // the step and the system's error
  std::string reason;
  std::string remedy;
};

// Has a keeper set up a sandbox, without a program (probe_keeper); nullopt when every
// step worked. A keeper that cannot be started or does not answer refuses too, with
// that failure and no reason.
std::optional<SandboxRefusal> probe_sandbox();

// The refusal for a step that failed with `err`, naming the likely cause from the
// system's settings: `sysctl` reads one of them and gives its value or nullopt: a
// /proc/sys path, or "/proc/self/status:Seccomp" for that field. Separate from
// probe_sandbox so each cause can be tested.
SandboxRefusal sandbox_refusal(int step, int err,
                               std::optional<std::string> (*sysctl)(const char* path));

// sandbox_refusal with this system's settings, as a probe's failed step gets it.
SandboxRefusal sandbox_refusal_here(int step, int err);

// Texts a program prints when it meets a wall (the system's own messages for the
// errors it gets), and what each says of the sandbox.
struct WallSign {
  std::string_view printed;
  std::string_view wall;
};
inline constexpr std::array<WallSign, 5> WALL_SIGNS = {{
    {"Read-only file system",
     "the sandbox lets it write only in out and its private /tmp, /var/tmp, /run, /dev/shm and home "
     "directory"},
    {"No such file or directory",
     "the sandbox shows nothing of this machine but the system's directories, dat_dir, out, the "
     "baker's file and what --hermetic-bind PATH shows"},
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
