/*
 * Prepares the suite's side of a hermetic run and puts its outcome into words; the namespaces and
 * mounts themselves are not made here. make_sandbox gathers the environment and paths,
 * make_private_dirs then adds the directories behind the private mounts, and stray_files_notice
 * looks into those after the run. Separately, probe_sandbox has a keeper try a sandbox and turns a
 * failed step and its errno into a cause and a remedy, judged by the system's settings.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "check.h"
#include "dir_walk.h"
#include "excerpt.h"
#include "files.h"
#include "unique_fd.h"
#include "spawn_child.h"

namespace preflight {

namespace {

// A small setting of the system: a /proc/sys file's first line, or with "FILE:FIELD" the
// value of a "FIELD:\tVALUE" line of FILE (/proc/self/status); nullopt when unreadable.
std::optional<std::string> read_setting(const char* setting) {
  const std::string_view name = setting;
  const auto colon = name.find(':');
  try {
    std::string text = read_regular_file(std::string(name.substr(0, colon)), "read setting", 1 << 16);
    if (colon != std::string_view::npos) {
      // The newline in front keeps a field from matching the tail of a longer name; the one put
      // before the text lets the first line match too.
      const std::string field = "\n" + std::string(name.substr(colon + 1)) + ":\t";
      const auto at = ("\n" + text).find(field);
      if (at == std::string::npos) return std::nullopt;
      // The match was found in a text one byte longer, hence the 1 taken off. In
      // "Name:\tsh\nSeccomp:\t2\n" the field of 10 bytes is found at 9, so 18 bytes go and "2\n"
      // is left.
      text.erase(0, at + field.size() - 1);
    }
    // The callers compare the whole value, so the line's end has to go: "0\n" would not equal "0".
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
  } catch (const CheckFailure&) {
    return std::nullopt;
  }
}

}  // namespace

// The fixed variables come first, less those whose names are passed through, then the passed ones
// with the suite's own values. A passed name that the suite does not have set is left out
// altogether: its fixed value does not come back.
std::vector<std::string> sandbox_environment(const SandboxSettings& settings) {
  std::vector<std::string> environment;
  const auto passed = [&settings](std::string_view name) {
    for (const std::string& p : settings.passed) {
      if (p == name) return true;
    }
    return false;
  };
  for (const std::string_view variable : SANDBOX_ENVIRONMENT) {
    if (!passed(variable.substr(0, variable.find('=')))) environment.emplace_back(variable);
  }
  for (std::size_t i = 0; i < settings.passed.size(); ++i) {
    const std::string& name = settings.passed[i];
    bool repeated = false;
    // Only the first mention counts: of PATH, LANG, PATH the third is dropped. A variable set to
    // nothing is still passed, as "NAME=".
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || settings.passed[j] == name;
    const char* value = std::getenv(name.c_str());
    if (!repeated && value != nullptr) environment.push_back(name + "=" + value);
  }
  return environment;
}

Sandbox make_sandbox(const SandboxSettings& settings, const std::string& program, std::string read_only,
                     std::string writable) {
  // The values are positional and must follow the order of Sandbox's fields.
  Sandbox sandbox{sandbox_environment(settings), std::move(read_only), std::move(writable), {}, settings.shown,
                  settings.user_home, ""};
  // A baker may look at its own path, though its keeper runs the file the run opened.
  std::error_code error;
  // The bind needs the file itself, so links are resolved. A path that cannot be resolved is just
  // not shown; no error is raised here.
  if (const std::filesystem::path file = std::filesystem::canonical(program, error); !error) {
    sandbox.shown.push_back(file.native());
  }
  return sandbox;
}

// `under` must be an existing directory the suite can write to. The subdirectories' names are the
// constants by which stray_files_notice finds them again.
void make_private_dirs(Sandbox& sandbox, const std::string& under) {
  std::string made = under + "/sandbox-XXXXXX";
  // mkdtemp replaces the X's in this very string, so `made` holds the real path afterwards.
  if (mkdtemp(made.data()) == nullptr) fail_sys("hermetic run", "mkdtemp", made, errno);
  // Set before the subdirectories are made, so the path is already in the sandbox if one of them
  // fails.
  sandbox.private_dir = made;
  for (const std::string& dir : {sandbox.private_dir + "/" + PRIVATE_TMP,
                                 sandbox.private_dir + "/" + PRIVATE_VAR_TMP, sandbox.private_dir + "/" + PRIVATE_HOME}) {
    if (mkdir(dir.c_str(), 0700) != 0) fail_sys("hermetic run", "mkdir", dir, errno);
  }
}

// Names what lies in the private directories after a run; empty when there is nothing to tell.
// Needs the private_dir that make_private_dirs set.
std::string stray_files_notice(const Sandbox& sandbox) {
  struct Private {
    const char* name;   // in private_dir
    std::string shown;  // where the sandbox showed it
  };
  std::vector<Private> dirs = {{PRIVATE_TMP, "/tmp"}, {PRIVATE_VAR_TMP, "/var/tmp"}};
  if (!sandbox.user_home.empty()) dirs.push_back({PRIVATE_HOME, sandbox.user_home});
  std::vector<std::string> bound = {sandbox.read_only, sandbox.writable, sandbox.home};
  bound.insert(bound.end(), sandbox.shown.begin(), sandbox.shown.end());
  std::string listed;
  for (const Private& dir : dirs) {
    // The first level of each bind below this directory: a mount point, not the baker's.
    std::vector<std::string> mount_points;
    for (const std::string& path : bound) {
      // The slash in the prefix keeps /tmpfiles from counting as below /tmp; empty paths fall to
      // the length test.
      if (path.size() <= dir.shown.size() + 1 || path.rfind(dir.shown + "/", 0) != 0) continue;
      // For /tmp and a bind at /tmp/work/out this gives "work". For /tmp/work no slash follows,
      // and the huge length that results is cut by substr to the end: "work" again.
      mount_points.push_back(path.substr(dir.shown.size() + 1, path.find('/', dir.shown.size() + 1) -
                                                                     (dir.shown.size() + 1)));
    }
    const std::string path = sandbox.private_dir + "/" + dir.name;
    // A directory that cannot be opened, or that has become a link, is passed over: the notice is
    // a hint and must not fail the run.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    bool more = false;
    // Reads as many names more as there are mount points, since those may come first: with a limit
    // of 3 and two mount points, five are read and three can remain after the erase.
    if (!fd || !list_first_names(fd.fd, names, STRAY_NAMES_SHOWN + mount_points.size(), more)) continue;
    std::erase_if(names, [&mount_points](const std::string& name) {
      return std::find(mount_points.begin(), mount_points.end(), name) != mount_points.end();
    });
    // Happens when fewer mount points were among the names than were allowed for.
    if (names.size() > STRAY_NAMES_SHOWN) {
      names.resize(STRAY_NAMES_SHOWN);
      more = true;
    }
    if (names.empty()) continue;
    listed += listed.empty() ? "" : "; ";
    listed += "in " + dir.shown + ": ";
    for (std::size_t i = 0; i < names.size(); ++i) listed += (i == 0 ? "" : ", ") + shown_path(names[i]);
    if (more) listed += " and more";
  }
  if (listed.empty()) return "";
  return "the baker left files outside out, which a baker that needs nothing but its inputs does not: " + listed;
}

// The resolved home directory of the effective user, or empty when there is none for the sandbox
// to cover.
std::string user_home() {
  // Bounded by what the password database's line can hold; glibc asks for more with ERANGE.
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 and a null `found`, so both are tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  std::error_code error;
  const std::filesystem::path home = std::filesystem::canonical(found->pw_dir, error);
  if (error || !std::filesystem::is_directory(home, error)) return "";
  const std::string& text = home.native();
  // A home at or below one of these is not covered, as the sandbox already has something of its
  // own at those places.
  for (const std::string_view shown : {"/usr", "/bin", "/sbin", "/lib", "/etc", "/opt", "/tmp", "/var/tmp",
                                       "/run", "/dev", "/proc"}) {
    // Matches whole path components: /usr/home counts as below /usr, while /users/home does not,
    // its next character being "e".
    if (text.rfind(shown, 0) == 0 && (text.size() == shown.size() || text[shown.size()] == '/')) return "";
  }
  // Covering "/" would hide the whole tree.
  return text == "/" ? "" : text;
}

// Without a sandbox, as in a probe, the paths are left out and the text is the bare step, such as
// "open_tree". A new SandboxStep needs a case here, or its failures have no name.
std::string sandbox_step_text(int step, const Sandbox* sandbox) {
  const std::string read_only = sandbox != nullptr ? " " + sandbox->read_only : "";
  const std::string writable = sandbox != nullptr ? " " + sandbox->writable : "";
  const std::string home = sandbox != nullptr ? " " + sandbox->home : "";
  switch (step) {
    case SANDBOX_UNSHARE_USER: return "unshare user and PID namespaces";
    case SANDBOX_SETGROUPS: return "write /proc/self/setgroups";
    case SANDBOX_UID_MAP: return "write /proc/self/uid_map";
    case SANDBOX_GID_MAP: return "write /proc/self/gid_map";
    case SANDBOX_FORK_INIT: return "fork the sandbox's init";
    case SANDBOX_UNSHARE_REST: return "unshare mount, network, IPC and UTS namespaces";
    case SANDBOX_HOST_NAME_STEP: return "sethostname";
    case SANDBOX_LOOPBACK: return "bring the loopback interface up";
    case SANDBOX_PRIVATE: return "make the mounts private";
    case SANDBOX_CLONE_READ_ONLY: return "open_tree" + read_only;
    case SANDBOX_CLONE_WRITABLE: return "open_tree" + writable;
    case SANDBOX_READ_ONLY: return "mount_setattr read-only";
    case SANDBOX_TMP: return "mount tmpfs on /tmp";
    case SANDBOX_SHM: return "mount tmpfs on /dev/shm";
    case SANDBOX_MOUNT_POINT: return "mkdir a mount point";
    case SANDBOX_BIND_READ_ONLY: return "bind read-only" + read_only;
    case SANDBOX_BIND_WRITABLE: return "bind" + writable;
    case SANDBOX_PROC: return "mount proc on /proc";
    case SANDBOX_INIT: return "prepare the sandbox's init";
    case SANDBOX_CLONE_HOME: return "open_tree" + home;
    case SANDBOX_BIND_HOME: return "bind" + home;
    case SANDBOX_ROOT: return "mount tmpfs for the sandbox's root";
    case SANDBOX_SYSTEM: return "bind the system's directories read-only";
    case SANDBOX_DEV: return "make /dev";
    case SANDBOX_PRIVATE_DIR: return "mount tmpfs on /var/tmp, /run and the home directory";
    case SANDBOX_CLONE_SHOWN: return "open_tree a path shown (the baker's file, --hermetic-bind)";
    case SANDBOX_BIND_SHOWN: return "bind a path shown (the baker's file, --hermetic-bind)";
    case SANDBOX_LEVELS: return "mount read-only levels above a bind in a private directory";
    case SANDBOX_PIVOT: return "pivot_root into the sandbox's root";
    default: return "";
  }
}

// nullopt means that a sandbox can be made. A keeper that failed in itself is reported first and
// without a reason or remedy, since its failure says nothing about the sandbox.
std::optional<SandboxRefusal> probe_sandbox() {
  const KeeperProbe probe = probe_keeper();
  if (!probe.failure.empty()) return SandboxRefusal{probe.failure, "", ""};
  if (probe.sandbox_step < 0) return std::nullopt;
  return sandbox_refusal_here(probe.sandbox_step, probe.sandbox_errno);
}

SandboxRefusal sandbox_refusal_here(int step, int err) { return sandbox_refusal(step, err, read_setting); }

// The first branch that matches gives the reason, so their order matters: the causes told by a
// particular setting stand before the general ones. Settings are read through `sysctl`, so the
// choice can be made on values other than this machine's.
SandboxRefusal sandbox_refusal(int step, int err, std::optional<std::string> (*sysctl)(const char* path)) {
  SandboxRefusal refusal{sandbox_step_text(step, nullptr) + ": " + describe_errno(err), "", ""};
  const auto setting_is = [sysctl](const char* path, std::string_view value) {
    // A setting that cannot be read matches nothing, so no cause is blamed on it.
    const std::optional<std::string> got = sysctl(path);
    return got && *got == value;
  };
  // Mode 2 is a seccomp filter. A filter is inherited by child processes, so the suite's own
  // status speaks for the keeper too.
  const bool filtered = setting_is("/proc/self/status:Seccomp", "2");
  const bool refused = err == EPERM || err == EACCES;
  // Either errno means that a limit on namespaces was reached; a limit of 0 is told apart, as
  // ending processes would not help there.
  if (step == SANDBOX_UNSHARE_USER && (err == ENOSPC || err == EUSERS)) {
    if (setting_is("/proc/sys/user/max_user_namespaces", "0")) {
      refusal.reason = "user namespaces are off: user.max_user_namespaces is 0";
      refusal.remedy =
          "as root, sysctl -w user.max_user_namespaces=10000 (and a file in /etc/sysctl.d/ to "
          "keep it)";
    } else {
      refusal.reason = "this user already holds as many user namespaces as user.max_user_namespaces allows";
      refusal.remedy = "end the processes that hold them, or raise user.max_user_namespaces as root";
    }
  } else if (step == SANDBOX_UNSHARE_USER && err == EINVAL) {
    // The kernel makes a user namespace only for a process with one thread: the keeper
    // has one in every build (sanitizer builds included), so only a kernel without the
    // namespaces is left.
    refusal.reason = "the kernel makes no user or PID namespace here: it was built without them";
    refusal.remedy = "run the suite on a kernel with CONFIG_USER_NS and CONFIG_PID_NS";
  } else if (step == SANDBOX_UNSHARE_USER && refused &&
             setting_is("/proc/sys/kernel/unprivileged_userns_clone", "0")) {
    refusal.reason = "user namespaces are off for users other than root: kernel.unprivileged_userns_clone is 0";
    refusal.remedy = "as root, sysctl -w kernel.unprivileged_userns_clone=1, or run the suite as root";
  } else if ((refused || err == ENOSYS) && filtered) {
    // Stands before the mount_setattr case on purpose: ENOSYS from SANDBOX_READ_ONLY is put down
    // to the filter when there is one, and to an old kernel only otherwise.
    refusal.reason =
        "a seccomp filter refuses the calls that make namespaces or mounts (a container "
        "runtime's default profile does)";
    refusal.remedy =
        "run the suite under a seccomp profile that allows unshare, mount, open_tree, "
        "move_mount and mount_setattr, or outside the container";
  } else if (refused && step != SANDBOX_UNSHARE_USER &&
             setting_is("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1")) {
    // Asked only of the steps after the first, because under this restriction the unshare itself
    // succeeds.
    refusal.reason =
        "AppArmor restricts unprivileged user namespaces "
        "(kernel.apparmor_restrict_unprivileged_userns is 1, as on Ubuntu 24.04): the "
        "namespace is made, but nothing may be done in it";
    refusal.remedy =
        "load an AppArmor profile for this program that allows `userns,` (in "
        "/etc/apparmor.d/, then apparmor_parser -r it), or set the sysctl to 0, or run the "
        "suite as root";
  } else if (step == SANDBOX_PROC && refused) {
    refusal.reason =
        "parts of /proc are covered (as a container masks them), and the kernel lets a "
        "namespace mount a /proc of its own only where all of it is visible";
    refusal.remedy = "run the container with /proc unmasked, or the suite outside it";
  } else if (step == SANDBOX_READ_ONLY && err == ENOSYS) {
    refusal.reason = "this kernel lacks mount_setattr, which makes the system read-only";
    refusal.remedy = "run the suite on Linux 5.12 or later";
  } else {
    // Reached by ENOSPC from a mount, for one: no setting explains it, so the step and errno in
    // the first text are what tells the failures apart.
    refusal.reason = "the kernel refused a step of the sandbox";
    refusal.remedy = "allow user namespaces and mounts in them for this user";
  }
  return refusal;
}

std::string sandbox_notice(const SandboxSettings& settings) {
  std::string variables;
  // Read from the same table as sandbox_environment uses, so the notice follows any change to it;
  // the names are given without their values.
  for (const std::string_view variable : SANDBOX_ENVIRONMENT) {
    variables += variables.empty() ? "" : ", ";
    variables += variable.substr(0, variable.find('='));
  }
  std::string passed;
  for (const std::string& name : settings.passed) passed += (passed.empty() ? "" : ", ") + name;
  return "the baker ran hermetic: the system and dat_dir read-only, out writable, nothing else of "
         "this machine but what --hermetic-bind shows, a private empty /tmp (its HOME and working "
         "directory too), /var/tmp, /run, /dev/shm and home directory, its own /proc, IPC and host "
         "name, no network but its own loopback, and only " + variables + " in its environment" +
         (passed.empty() ? "" : " (passed through: " + passed + ")") +
         "; the same case without --hermetic shows whether a wall is the cause";
}

std::string wall_notice(const WallSign& sign) {
  return "the baker printed \"" + std::string(sign.printed) + "\": " + std::string(sign.wall);
}

}  // namespace preflight
