// The suite copy under test with --hermetic, as root and as an ordinary user (nobody):
// one table of bakers that reach for the machine, each run plainly and hermetic; bakers
// that need nothing but their inputs, whose verdicts, messages and wait statuses must not
// change; the sandbox's tree stopped and killed with the suite; and the refusal where
// the kernel will not make the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/un.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baker_scripts.h"
#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_scripts::ACCEPTS;

constexpr uid_t NOBODY = 65534;

enum class User { Root, Nobody };
enum class Mode {
  Plain,
  Hermetic,
  HermeticPassing,  // --hermetic-env PREFLIGHT_HERMETIC_SECRET as well
  HermeticShowing,  // --hermetic-bind of the fixture's `shown` as well
};

// Set in the suite's environment in every run; passed through only when asked.
constexpr const char* SECRET = "PREFLIGHT_HERMETIC_SECRET=wheel-of-fortune";

// How the kernel is kept from making namespaces, or a step of the sandbox's init from
// working, for a refusal row: seccomp filters that fail one call, user.max_user_namespaces 0.
enum class Wall { None, Seccomp, SeccompHostName, SeccompPivotRoot, NoUserNamespaces };

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The workspace's path in a report, which differs from run to run, as {W}.
std::string without_workspace(const std::string& text) {
  static const std::regex workspace(
      "(/tmp/ridgecast-preflight-[A-Za-z0-9]{6}|/[^ \"]*/kestrel-scratch/ridgecast-test/run-[0-9]+-[0-9]+)");
  return std::regex_replace(text, workspace, "{W}");
}

std::string substituted(std::string text, const std::vector<std::pair<std::string, std::string>>& tokens) {
  for (const auto& [token, value] : tokens) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// A seccomp filter that fails the system call `nr` with EPERM, as a container runtime's
// default profile does for an unprivileged caller. The numbers are the build's own
// architecture's.
bool refuse_call(unsigned nr) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool write_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = write(fd, text, static_cast<std::size_t>(size)) == size;
  close(fd);
  return written;
}

// A throwaway user namespace whose user.max_user_namespaces is 0, so the suite in it can
// make none: `maps` are "0 UID 1" for the uid and gid maps, formatted before the fork.
bool no_user_namespaces(const char* uid_map, const char* gid_map) {
  return unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", uid_map) && write_file("/proc/self/gid_map", gid_map) &&
         write_file("/proc/sys/user/max_user_namespaces", "0");
}

const char* user_name(User user) { return user == User::Root ? "root" : "nobody"; }

class Hermetic : public ::testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    // Under the build tree, which a hermetic baker sees only through --hermetic-bind.
    // Open to nobody, whose runs read the scripts, write `outside`, and dump core here,
    // the suite's working directory, when run plainly.
    dir = fs::path(HERMETIC_TEST_DIR) / (test_name() + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "outside");
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "outside", fs::perms::all);
    fs::create_directories(SCRATCH_VOLUME_PATH);
  }
  void TearDown() override {
    fs::remove_all(dir);
    const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
    if (fs::exists(base)) {
      EXPECT_TRUE(fs::is_empty(base)) << base;
    }
  }

  // Why --hermetic is refused for `user` here, or empty: what the suite itself says,
  // running one case of a correct baker hermetic.
  std::string refusal(User user) {
    const Outcome run = suite(user, "correct\n", options_of(Mode::Hermetic, {"--exact", testing_scripts::REJECTS}));
    return run.status == 0 ? "" : run.err;
  }

  // Empty when --hermetic works for `user`; else why the test is skipped: the kernel's
  // refusal, where util-linux's unshare cannot make the namespaces either. Where it can,
  // a refusal is the suite's fault, and fails the test.
  std::string kernel_refusal(User user) {
    const std::string why = refusal(user);
    if (why.empty()) return "";
    const std::string kernel = namespaces_refused(user == User::Nobody ? NOBODY : getuid(),
                                                  user == User::Nobody ? NOBODY : getgid());
    if (kernel.empty()) {
      ADD_FAILURE() << user_name(user) << ": --hermetic is refused, though unshare makes the namespaces:\n" << why;
      return "failed: --hermetic refused where the kernel allows it";
    }
    return std::string(user_name(user)) + ": the kernel refuses the namespaces here: " + kernel + why;
  }

  // Writes a baker script of the prologue and `body`, readable by nobody; its path.
  std::string baker(const std::string& body) {
    const fs::path path = dir / ("baker-" + std::to_string(count++));
    std::ofstream(path) << testing_scripts::BAKER_PROLOGUE << testing_scripts::CORRECT_BAKER_FUNCTIONS
                        << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  // Starts the suite as `user` behind `wall`, with `body` as its baker and an environment
  // of its own (PATH, the baker, SECRET, `marker`): its pid. Standard output and error
  // go to files of the test's directory.
  pid_t start(User user, const std::string& body, const std::vector<std::string>& options,
              Wall wall = Wall::None) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "RIDGECAST_TEST_BAKER=" + baker(body), SECRET,
                                    marker};
    std::vector<std::string> args = {suite_path};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const uid_t uid = user == User::Nobody ? NOBODY : getuid();
    const std::string uid_map = "0 " + std::to_string(uid) + " 1\n";
    const std::string gid_map = "0 " + std::to_string(user == User::Nobody ? NOBODY : getgid()) + " 1\n";
    const std::string out = (dir / "stdout").native();
    const std::string err = (dir / "stderr").native();
    const std::string dir_text = dir.native();

    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only system calls from here to the exec.
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
    // A process group of its own, so a stop aimed at it reaches nothing of the test's.
    setpgid(0, 0);
    // The suite's working directory, which a plain baker inherits: the test's own.
    if (chdir(dir_text.c_str()) != 0) _exit(125);
    if (user == User::Nobody &&
        (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
         setresuid(NOBODY, NOBODY, NOBODY) != 0 ||
         // A change of user leaves a process undumpable, its /proc/self root's: the
         // throwaway namespace's maps could not be written.
         prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)) {
      _exit(125);
    }
    if (wall == Wall::Seccomp && !refuse_call(SYS_unshare)) _exit(125);
    if (wall == Wall::SeccompHostName && !refuse_call(SYS_sethostname)) _exit(125);
    if (wall == Wall::SeccompPivotRoot && !refuse_call(SYS_pivot_root)) _exit(125);
    if (wall == Wall::NoUserNamespaces && !no_user_namespaces(uid_map.c_str(), gid_map.c_str())) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  // Waits for the suite started as `pid` (60 s at most, then kills it) and reads what it printed.
  Outcome finish(pid_t pid) {
    Outcome outcome;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the suite did not end";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    outcome.status = status;
    outcome.out = read_text(dir / "stdout");
    outcome.err = read_text(dir / "stderr");
    return outcome;
  }

  Outcome suite(User user, const std::string& body, const std::vector<std::string>& options,
                Wall wall = Wall::None) {
    return finish(start(user, body, options, wall));
  }

  // The options of `mode`; the baker's script passes through, its variable and its
  // directory (shown read-only), or no hermetic baker could find it.
  std::vector<std::string> options_of(Mode mode, std::vector<std::string> options) const {
    if (mode == Mode::Plain) return options;
    options.insert(options.begin(),
                   {"--hermetic", "--hermetic-env", "RIDGECAST_TEST_BAKER", "--hermetic-bind", dir.native()});
    if (mode == Mode::HermeticPassing) options.insert(options.begin(), "--hermetic-env=PREFLIGHT_HERMETIC_SECRET");
    if (mode == Mode::HermeticShowing) options.insert(options.begin(), {"--hermetic-bind", shown});
    return options;
  }

  // The processes whose environment holds this test's marker: the bakers and what they started.
  std::vector<pid_t> marked_processes() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_text(entry.path() / "environ").find(marker + '\0') != std::string::npos) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }

  // Polls `done` every 5 ms for up to 20 s; its last answer.
  static bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return done();
  }

  fs::path dir;
  std::string suite_path = SUITE_PATH;  // the suite copy under test
  std::string shown;                    // what Mode::HermeticShowing shows
  // The test's name and its user ("CASE/nobody") as one word.
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '-' : c;
    return name;
  }

  std::string marker = "PREFLIGHT_HERMETIC_MARK=" + std::to_string(getpid()) + "-" + test_name();
  int count = 0;
};

const char* mode_name(Mode mode) {
  return mode == Mode::Plain             ? "plain"
         : mode == Mode::Hermetic        ? "hermetic"
         : mode == Mode::HermeticPassing ? "hermetic, passing"
                                         : "hermetic, showing";
}

// Each baker prints what it found on standard error and exits 5, so the acceptance case
// fails and its message quotes what was printed.
struct ReachRow {
  const char* name;
  std::string body;
  std::vector<Mode> modes;
  // What the report holds in each mode (Plain, Hermetic, HermeticPassing, HermeticShowing).
  std::vector<std::string> shows[4];
  std::vector<std::string> lacks[4];
  // Further checks once the run has ended: the test's directory, the mode.
  std::function<void(const fs::path&, Mode)> after{};
};

TEST_P(Hermetic, WhatABakerCanReachPlainAndHermetic) {
  // A listener on the host's loopback, which a hermetic baker's own loopback does not have.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // A stale file in the host's /tmp, and the name a baker leaves one under.
  const std::string stale = "/tmp/preflight-hermetic-stale-" + std::to_string(getpid());
  std::ofstream(stale) << "stale\n";
  const std::string left = "/tmp/preflight-hermetic-left-" + std::to_string(getpid());
  // What the sandbox leaves out of the host's, and a plain baker sees: listeners in
  // /run and /var/lib (a read-only mount would not stop a connect()), the user's home
  // directory with a listener and a file in it, where the password database names one.
  const User user = GetParam();
  const std::string tag = "preflight-hermetic-" + std::to_string(getpid());
  std::vector<std::string> hidden = {"/run/" + tag + ".sock", "/var/lib/" + tag + ".sock"};
  const passwd* account = getpwuid(user == User::Nobody ? NOBODY : getuid());
  if (account != nullptr && fs::is_directory(account->pw_dir)) {
    hidden.push_back(fs::path(account->pw_dir) / (tag + ".sock"));
    hidden.push_back(fs::path(account->pw_dir) / (tag + ".file"));
    std::ofstream(hidden.back()) << "the home's own\n";
  }
  std::vector<int> listeners;
  for (const std::string& path : hidden) {
    if (path.ends_with(".file")) continue;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_address = {};
    unix_address.sun_family = AF_UNIX;
    std::strncpy(unix_address.sun_path, path.c_str(), sizeof unix_address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0) << path;
    ASSERT_EQ(listen(fd, 8), 0);
    chmod(path.c_str(), 0777);
    listeners.push_back(fd);
  }
  std::string hidden_list;
  std::vector<std::string> seen;
  std::vector<std::string> unseen;
  for (const std::string& path : hidden) {
    hidden_list += " '" + path + "'";
    seen.push_back("visible: " + path + "\n");
    unseen.push_back("hidden: " + path + "\n");
  }
  // Data a baker reads from beside it, in a place the sandbox does not show.
  const std::string data = "/var/lib/" + tag + ".data";
  std::ofstream(data) << "the baker's table\n";
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  shown = data;
  // A second mount of the host's under a system directory, which a plain baker may write
  // on: the sandbox's read-only walls hold for every mount below a system directory.
  const fs::path second_mount = fs::path("/usr/local") / tag;
  std::optional<Tmpfs> mounted;
  if (getuid() == 0) mounted.emplace(second_mount, "size=64k,mode=1777");

  const std::string ran_hermetic = ": the baker ran hermetic: the system and dat_dir read-only";
  const std::vector<ReachRow> rows = {
      {"a listener on the host's loopback",
       "if exec 3<>/dev/tcp/127.0.0.1/{PORT}; then echo 'loopback: reached' >&2; else echo "
       "'loopback: not reached' >&2; fi; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"loopback: reached"},
        {"Connection refused", "loopback: not reached",
         "the baker printed \"Connection refused\": the sandbox has no network but its own loopback"}},
       {{"Connection refused"}, {"loopback: reached"}}},
      {"a write outside out",
       "echo x > '{DIR}/outside/written' && echo 'outside: written' >&2; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"outside: written"},
        {"Read-only file system",
         "the baker printed \"Read-only file system\": the sandbox lets it write only in out and its "
         "private /tmp, /var/tmp, /run, /dev/shm and home directory"}},
       {{"Read-only file system"}, {"outside: written"}},
       [](const fs::path& dir, Mode mode) {
         EXPECT_EQ(fs::exists(dir / "outside" / "written"), mode == Mode::Plain);
         fs::remove(dir / "outside" / "written");
       }},
      {"/tmp, stale and left behind",
       "[ -e {STALE} ] && echo 'stale: seen' >&2 || echo 'stale: unseen' >&2\necho x > {LEFT}; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"stale: seen"}, {"stale: unseen", "the baker left files outside out, which a baker that needs nothing but "
                                            "its inputs does not: in /tmp: {LEFTNAME}\n"}},
       {{"stale: unseen"}, {"stale: seen"}},
       [&left](const fs::path&, Mode mode) {
         EXPECT_EQ(fs::exists(left), mode == Mode::Plain);
         fs::remove(left);
       }},
      {"the suite's environment",
       "echo \"secret=[$PREFLIGHT_HERMETIC_SECRET]\" >&2\necho '<<'; tr '\\0' '\\n' < /proc/$$/environ "
       "| sort; echo '>>'; exit 5\n",
       {Mode::Plain, Mode::Hermetic, Mode::HermeticPassing},
       {{"secret=[wheel-of-fortune]"},
        {"secret=[]", "<<\nHOME=/tmp\nLANG=C.UTF-8\nPATH=/usr/local/bin:/usr/bin:/bin\n"
                      "RIDGECAST_TEST_BAKER={BAKER}\nTMPDIR=/tmp\nTZ=UTC\n>>"},
        {"secret=[wheel-of-fortune]",
         "(passed through: PREFLIGHT_HERMETIC_SECRET, RIDGECAST_TEST_BAKER)"}},
       {{"secret=[]"}, {"wheel-of-fortune"}, {"secret=[]"}}},
      {"/proc",
       "echo \"pid=$$ init=$(cat /proc/1/comm)\" >&2\n[ -e /proc/{TESTPID} ] && echo 'test process: "
       "visible' >&2 || echo 'test process: hidden' >&2; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"test process: visible"}, {"pid=2 init=baker init", "test process: hidden"}},
       {{"test process: hidden", "pid=2 "}, {"test process: visible"}}},
      // The init, process 1 there, is not dumpable and made from nothing of the suite's:
      // even a root baker can neither read its memory nor find the suite's environment.
      {"the host's working directory",
       "echo \"cwd=$(pwd)\" >&2; [ -e stdout ] && echo 'cwd: host' >&2 || echo 'cwd: own' >&2; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"cwd: host"}, {"cwd=/tmp\n", "cwd: own"}},
       {{"cwd: own"}, {"cwd: host"}}},
      {"listeners and the home directory",
       "for f in {HIDDEN}; do [ -e \"$f\" ] && echo \"visible: $f\" >&2 || echo \"hidden: $f\" >&2; done; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {seen, unseen},
       {unseen, seen}},
      {"a write beside out",
       "echo x > \"$out/../beside\" && echo 'beside: written' >&2; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{"beside: written"}, {"Read-only file system"}},
       {{}, {"beside: written"}}},
      {"a second mount under a system directory",
       "if [ ! -d {MOUNT} ]; then echo 'mount: none' >&2; elif echo x > {MOUNT}/written; then echo 'mount: "
       "written' >&2; fi; exit 5\n",
       {Mode::Plain, Mode::Hermetic},
       {{mounted && mounted->mounted ? "mount: written" : "mount: none"},
        {mounted && mounted->mounted ? "Read-only file system" : "mount: none"}},
       {{}, {"mount: written"}}},
      // Data installed beside a baker, outside the system's directories: hidden, the
      // notice names the option that shows it, and with it the baker reads it.
      {"data beside the baker",
       "cat {DATA} >&2; exit 5\n",
       {Mode::Plain, Mode::Hermetic, Mode::HermeticShowing},
       {{"the baker's table"},
        {"No such file or directory", "the baker printed \"No such file or directory\": the sandbox shows nothing of "
                                      "this machine but the system's directories, dat_dir, out, the baker's file and "
                                      "what --hermetic-bind PATH shows"},
        {},
        {"the baker's table"}},
       {{}, {"the baker's table"}, {}, {"No such file or directory"}}},
      {"the host name", "echo \"host=$(uname -n)\" >&2; exit 5\n", {Mode::Hermetic}, {{}, {"host=localhost\n"}}, {}},
      {"the init's memory and environment",
       "if ( : < /proc/1/mem ) 2>/dev/null; then echo 'init memory: opened' >&2; else echo 'init memory: "
       "refused' >&2; fi\necho \"init environment: [$(tr '\\0' ' ' < /proc/1/environ 2>/dev/null)]\" >&2; "
       "exit 5\n",
       {Mode::Hermetic},
       {{}, {"init memory: refused", "init environment: []"}},
       {{}, {"init memory: opened", "wheel-of-fortune"}}},
  };

  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  for (const ReachRow& row : rows) {
    for (const Mode mode : row.modes) {
      SCOPED_TRACE(std::string(row.name) + ", " + user_name(user) + ", " + mode_name(mode));
      const std::string body = substituted(row.body, {{"{PORT}", port},
                                                      {"{DIR}", dir.native()},
                                                      {"{STALE}", stale},
                                                      {"{LEFT}", left},
                                                      {"{TESTPID}", std::to_string(getpid())},
                                                      {"{HIDDEN}", hidden_list},
                                                      {"{MOUNT}", second_mount.native()},
                                                      {"{DATA}", data}});
      const std::string script = (dir / ("baker-" + std::to_string(count))).native();
      const Outcome run = suite(user, body, options_of(mode, {"--exact", ACCEPTS}));
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 101) << run.status << run.err;
      const auto m = static_cast<std::size_t>(mode);
      for (const std::string& part : row.shows[m]) {
        EXPECT_NE(run.out.find(substituted(part, {{"{BAKER}", script}, {"{LEFTNAME}", fs::path(left).filename()}})),
                  std::string::npos)
            << "missing: " << part << "\nin:\n" << run.out;
      }
      for (const std::string& part : row.lacks[m]) {
        EXPECT_EQ(run.out.find(part), std::string::npos) << "present: " << part << "\nin:\n" << run.out;
      }
      EXPECT_EQ(run.out.find(ran_hermetic) != std::string::npos, mode != Mode::Plain) << run.out;
      if (row.after) row.after(dir, mode);
    }
  }
  fs::remove(stale);
  close(listener);
  for (const int fd : listeners) close(fd);
  for (const std::string& path : hidden) fs::remove(path);
  fs::remove(data);
  mounted.reset();
  fs::remove(second_mount);
}

// What the reports say of each case, less what differs from run to run: the times, what
// the baker used, the workspace's path, the notices and concerns (a hermetic run's are its own),
// and the order in which the two cases ended.
std::vector<std::string> comparable(const std::string& json) {
  std::string text = without_workspace(json);
  for (const char* field : {R"(, "exec_time": [0-9.e-]+)", R"(, "started_at": "[^"]*")",
                            R"(, "baker": \{[^}]*\})", R"(, "notices": \[("([^"\\]|\\.)*",? ?)*\])",
                            // What a hermetic baker left in its private /tmp (a core) questions it there only.
                            R"(, "concerns": \[("([^"\\]|\\.)*",? ?)*\])",
                            // What each run was asked to prove: --hermetic is in one only.
                            R"(, "checks": \[[^\]]*\])"}) {
    text = std::regex_replace(text, std::regex(field), "");
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_P(Hermetic, ABakerThatNeedsOnlyItsInputsEndsTheSameWay) {
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> options;
    std::vector<std::string> shows;  // in both runs' reports
  };
  const Row rows[] = {
      {"correct", "correct\n", {}, {R"("event": "ok")", R"("wait_status": 768, "baker_end": "exit 3")"}},
      // Deaths by signal stay deaths by signal, the baker not being process 1 of its namespace.
      {"killed by signals",
       "[ $case = rejects ] && { echo 'modder-allocated 0x01FF0001' >&2; kill -SEGV $$; }\n"
       ": > \"$out/0xA9B4.scenery.jsonl\"; kill -TERM $$\n",
       {},
       {R"x("wait_status": 11, "baker_end": "killed by SIGSEGV (signal 11)")x",
        R"x(status=ExitStatus(unix_wait_status(15)))x"}},
      // A core dumped into the working directory: the suite's plainly, the private /tmp
      // hermetic; the wait status is the same either way (whether a core is written at
      // all is the machine's core_pattern and limits).
      {"a core dumped", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$\n", {}, {R"x("wait_status": )x"}},
      {"helpers left running", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & correct\n", {},
       {"the baker left processes running after it exited; they were stopped", R"("stopped_processes": 2)"}},
      {"stopped by the time limit", "sleep 1000\n", {"--timeout", "0.5"},
       {R"("reason": "time limit exceeded")", R"("wait_status": 9)"}},
  };
  const User user = GetParam();
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + user_name(user));
    std::vector<std::string> options = row.options;
    options.insert(options.end(), {"--format", "json"});
    const Outcome plain = suite(user, row.body, options_of(Mode::Plain, options));
    const Outcome hermetic = suite(user, row.body, options_of(Mode::Hermetic, options));
    EXPECT_EQ(plain.status, hermetic.status);
    EXPECT_EQ(comparable(plain.out), comparable(hermetic.out));
    for (const std::string& part : row.shows) {
      EXPECT_NE(hermetic.out.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << hermetic.out;
    }
    // What the baker used comes from the init's wait4 as it came from the keeper's.
    EXPECT_NE(hermetic.out.find(R"("baker": {"user_time": )"), std::string::npos) << hermetic.out;
  }
  }

// A baker whose file lives in the host's /tmp runs hermetic, its file shown read-only at
// its path behind the private /tmp, where it may look at itself.
TEST_P(Hermetic, ABakerUnderTmpRuns) {
  const User user = GetParam();
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(user_name(user));
  std::ofstream(TMP_BAKER_PATH) << testing_scripts::BAKER_PROLOGUE << testing_scripts::CORRECT_BAKER_FUNCTIONS
                                << "[ -r \"$0\" ] || { echo \"cannot read $0\" >&2; exit 7; }\ncorrect\n";
  fs::permissions(TMP_BAKER_PATH, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  suite_path = TMP_BAKER_SUITE_PATH;
  const Outcome run = suite(user, "", {"--hermetic"});
  fs::remove(TMP_BAKER_PATH);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// What a baker leaves in its private /tmp, /var/tmp and home directory is named in a
// notice that questions its pass (and is bounded), and so is what a failed one leaves.
TEST_P(Hermetic, StrayFilesAreNamed) {
  const User user = GetParam();
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(user_name(user));
  const passwd* account = getpwuid(user == User::Nobody ? NOBODY : getuid());
  ASSERT_NE(account, nullptr);
  const std::string home = fs::is_directory(account->pw_dir) ? account->pw_dir : "";
  const std::string body = "echo x > /tmp/stray-tmp; for i in 0 1 2 3 4 5 6 7 8 9; do : > /var/tmp/v$i; done\n"
                           "home=$(getent passwd $(id -u) | cut -d: -f6); [ -d \"$home\" ] && : > \"$home/stray-home\"\n"
                           "correct\n";
  const Outcome run = suite(user, body, options_of(Mode::Hermetic, {"--exact", ACCEPTS}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string notice = std::string("note: ") + ACCEPTS +
                             ": the baker left files outside out, which a baker that needs nothing but its inputs "
                             "does not: in /tmp: stray-tmp; in /var/tmp: v0, v1, v2, v3, v4, v5, v6, v7 and more" +
                             (home.empty() ? "\n" : "; in " + home + ": stray-home\n");
  EXPECT_NE(run.out.find(notice), std::string::npos) << notice << "\nin:\n" << run.out;
  // Nothing of it on the host.
  EXPECT_FALSE(fs::exists("/tmp/stray-tmp"));
  if (!home.empty()) {
    EXPECT_FALSE(fs::exists(fs::path(home) / "stray-home"));
  }
}

// A process that traces the sandbox's init (process 1, which reports the baker's end)
// holds it stopped where no SIGCONT reaches: the keeper passes the suite's questions on
// to the init, which does not answer, so the suite kills the keeper, and with it the
// sandbox, within its bound, though the baker's output has ended. Here the tracer is
// this test, root outside the sandbox: a baker, even root inside, may not trace its
// init, which is not dumpable (the /proc row of WhatABakerCanReachPlainAndHermetic).
TEST_P(Hermetic, AnInitATracerHoldsIsFoundOut) {
  const User user = GetParam();
  if (getuid() != 0) GTEST_SKIP() << "only root may trace the init of another user's sandbox";
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(user_name(user));
  const std::string mark_name = marker.substr(0, marker.find('='));
  const pid_t suite_pid =
      start(user, "sleep 3; correct\n", options_of(Mode::Hermetic, {"--hermetic-env", mark_name, "--exact", ACCEPTS}));
  // The init is the parent of the baker's processes, which have the marker.
  pid_t init = -1;
  EXPECT_TRUE(eventually([&] {
    for (const pid_t pid : marked_processes()) {
      const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
      const auto at = status.find("\nPPid:\t");
      if (at == std::string::npos) continue;
      const pid_t parent = std::stoi(status.substr(at + 7));
      if (read_text("/proc/" + std::to_string(parent) + "/comm") == "baker init\n") init = parent;
    }
    return init > 0;
  }));
  const fs::path frozen = dir / "frozen";
  const std::string init_text = std::to_string(init);
  const pid_t tracer = fork();
  if (tracer == 0) {
    execl(TRACE_STOP_PATH, TRACE_STOP_PATH, init_text.c_str(), frozen.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(eventually([&] { return fs::exists(frozen); })) << "the init was not held";
  const Outcome run = finish(suite_pid);
  EXPECT_EQ(run.status, 101 << 8) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("note: ") + ACCEPTS + ": " + std::string(preflight::SANDBOX_KILLED_NOTICE) + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the baker's keeper stopped answering; how the baker ended is unknown"), std::string::npos)
      << run.out;
  EXPECT_TRUE(eventually([&] { return marked_processes().empty(); }));
  int status = 0;
  EXPECT_TRUE(eventually([&] { return waitpid(tracer, &status, WNOHANG) == tracer; })) << "the tracer outlived the init";
}

// --check-reproducible under --hermetic: the second bake runs in a sandbox too, and
// varies what the first bake had there: the sandbox's environment (reversed, with TZ,
// LANG, LC_ALL and HOME replaced and a variable added; nothing of the suite's that was
// not passed through), the umask, and a HOME of its own, bound writable.
TEST_P(Hermetic, ASecondBakeIsVariedInItsSandbox) {
  const User user = GetParam();
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(user_name(user));
  const fs::path evidence = dir / "outside" / "evidence";
  const Outcome run = suite(user, R"sh([ $case = rejects ] && refuse
echo cached > "$HOME/cache" || { echo "cannot write in HOME=$HOME" >&2; exit 6; }
{ echo "HOME=$HOME"; echo "umask $(umask)"; tr '\0' '\n' < /proc/$$/environ | grep -v '^HOME=\|^FAKETIME'; } > "$out/provenance.txt"
bake
)sh",
                            options_of(Mode::Hermetic, {"--check-reproducible", "--exact", ACCEPTS,
                                                        "--artifacts", evidence.native()}));
  EXPECT_EQ(run.status, 101 << 8) << run.out << run.err;
  // Not "the second bake did not exit 0": its HOME took the file it wrote. What the file
  // follows is found by bakes in sandboxes of their own (a moved clock's state, which
  // libfaketime names by a pid, left out above).
  EXPECT_NE(run.out.find("not reproducible: out/provenance.txt follows the environment, the time zone, the locale, "
                         "the umask and the home directory\n  out/provenance.txt differs at byte "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("; the sandbox's environment in reverse order with "
                         "RIDGECAST_PREFLIGHT_UNRELATED=second-bake added; TZ=<+1430>-14:30; "),
            std::string::npos)
      << run.out;
  const fs::path kept = evidence / ACCEPTS;
  const std::string first = read_text(kept / "out" / "provenance.txt");
  const std::string second = read_text(kept / "second-bake" / "out" / "provenance.txt");
  const auto line = [](const std::string& text, std::size_t n) {
    std::istringstream in(text);
    std::string got;
    for (std::size_t i = 0; i <= n; ++i) std::getline(in, got);
    return got;
  };
  EXPECT_EQ(line(first, 0), "HOME=/tmp") << first;
  const std::string home = line(second, 0);
  EXPECT_EQ(home.size() - home.rfind("/reproducibility/second-bake/home"), 33u) << second;
  EXPECT_EQ(line(first, 1).rfind("umask 0", 0), 0u) << first;
  EXPECT_NE(line(first, 1), line(second, 1));
  for (const char* had : {"\nTZ=UTC\n", "\nLANG=C.UTF-8\n", "\nTMPDIR=/tmp\n"}) {
    EXPECT_NE(first.find(had), std::string::npos) << had << " in:\n" << first;
  }
  for (const char* varied : {"\nTZ=<+1430>-14:30\n", "\nLC_ALL=", "\nRIDGECAST_PREFLIGHT_UNRELATED=second-bake\n",
                             "\nTMPDIR=/tmp\n", "\nPATH=/usr/local/bin:/usr/bin:/bin\n", "\nRIDGECAST_TEST_BAKER="}) {
    EXPECT_NE(second.find(varied), std::string::npos) << varied << " in:\n" << second;
  }
  EXPECT_EQ(second.find("TZ=UTC"), std::string::npos) << second;
  // The suite's own variables stay outside, in the second bake as in the first.
  for (const std::string& text : {first, second}) {
    EXPECT_EQ(text.find("PREFLIGHT_HERMETIC"), std::string::npos) << text;
  }
}

// The sandbox's tree goes with a suite killed outright, and stops and continues with it.
TEST_P(Hermetic, TheTreeStopsAndDiesWithTheSuite) {
  // The marker passes through, so the test can find the bakers and their helpers.
  const std::string mark_name = marker.substr(0, marker.find('='));
  const std::string body = "setsid sleep 1000 </dev/null >/dev/null 2>&1 & sleep 1000\n";
  // The bakers' trees: the inits, the bakers, their helpers; not the suite or the keepers,
  // which job control does not stop. The marked processes, and their parents that are
  // inits (which have the keeper's empty environment).
  pid_t suite_pid = -1;
  const auto all_in_state = [this, &suite_pid](char state) {
    std::set<pid_t> tree;
    for (const pid_t pid : marked_processes()) {
      if (pid == suite_pid) continue;
      tree.insert(pid);
      const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
      const auto at = status.find("\nPPid:\t");
      if (at == std::string::npos) continue;
      const pid_t parent = std::stoi(status.substr(at + 7));
      if (read_text("/proc/" + std::to_string(parent) + "/comm") == "baker init\n") tree.insert(parent);
    }
    std::size_t counted = 0;
    std::size_t sleeping = 0;
    for (const pid_t pid : tree) {
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
      ++counted;
      if (comm == "sleep\n") ++sleeping;
      const auto end = stat.rfind(") ");
      if (end == std::string::npos || (stat[end + 2] == 'T') != (state == 'T')) return false;
    }
    // For each case: the init, the baker, its helper and its sleep, and nothing of the
    // baker's start-up still running.
    return counted == 8 && sleeping == 4;
  };
  const User user = GetParam();
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(user_name(user));
  const std::vector<std::string> options = options_of(Mode::Hermetic, {"--hermetic-env", mark_name});
  suite_pid = start(user, body, options);
  EXPECT_TRUE(eventually([&] { return all_in_state('S'); })) << marked_processes().size();
  EXPECT_EQ(kill(suite_pid, SIGTSTP), 0);
  EXPECT_TRUE(eventually([&] { return all_in_state('T'); })) << [&] {
    std::string states;
    for (const pid_t pid : marked_processes()) states += read_text("/proc/" + std::to_string(pid) + "/stat") + "\n";
    return states;
  }();
  EXPECT_EQ(kill(suite_pid, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return all_in_state('S'); }));
  EXPECT_EQ(kill(suite_pid, SIGKILL), 0);
  finish(suite_pid);
  EXPECT_TRUE(eventually([&] { return marked_processes().empty(); }))
      << marked_processes().size() << " processes left";
  for (const pid_t left : marked_processes()) kill(left, SIGKILL);
  // What a killed suite leaves: its workspaces, never its bakers.
  fs::remove_all(fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test");
}

// Where the kernel will not make the namespaces, --hermetic refuses at the start, says
// why and what to do, and runs no baker.
TEST_P(Hermetic, RefusedWhereTheKernelRefuses) {
  struct Row {
    const char* name;
    Wall wall;
    std::vector<std::string> says;
  };
  const Row rows[] = {
      {"a seccomp filter", Wall::Seccomp,
       {"error: --hermetic: the baker cannot be sandboxed here: unshare user and PID namespaces: "
        "Operation not permitted (os error 1, EPERM)\n  why: a seccomp filter refuses",
        "\n  what you can do: run the suite under a seccomp profile that allows unshare"}},
      // A step of the sandbox's init fails at the start's check: the run is refused, the
      // step named, though the namespaces were made.
      {"a failed step of the init", Wall::SeccompHostName,
       {"error: --hermetic: the baker cannot be sandboxed here: sethostname: Operation not permitted "
        "(os error 1, EPERM)\n  why: a seccomp filter refuses"}},
      {"the root not changed", Wall::SeccompPivotRoot,
       {"error: --hermetic: the baker cannot be sandboxed here: pivot_root into the sandbox's root: "
        "Operation not permitted (os error 1, EPERM)\n  why: a seccomp filter refuses"}},
      {"user.max_user_namespaces at 0", Wall::NoUserNamespaces,
       {"error: --hermetic: the baker cannot be sandboxed here: unshare user and PID namespaces: No "
        "space left on device (os error 28, ENOSPC)\n  why: user namespaces are off: "
        "user.max_user_namespaces is 0\n  what you can do: as root, sysctl -w "
        "user.max_user_namespaces=10000"}},
  };
  const User user = GetParam();
  // Each wall must be what refuses: the sandbox works here without it.
  if (const std::string why = kernel_refusal(user); !why.empty()) GTEST_SKIP() << why;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + user_name(user));
#if defined(__SANITIZE_THREAD__)
    // The suite's keeper makes namespaces under any build; this test's own forked child,
    // which has ThreadSanitizer's runtime thread, cannot make the throwaway one.
    if (row.wall == Wall::NoUserNamespaces) {
      std::cout << "row skipped: " << row.name << ": this test cannot make a user namespace under ThreadSanitizer\n";
      continue;
    }
#endif
    const Outcome run = suite(user, "echo ran > '" + (dir / "outside" / "ran").native() + "'; correct\n",
                              options_of(Mode::Hermetic, {}), row.wall);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    ASSERT_NE(WEXITSTATUS(run.status), 125) << "the test could not put up the wall";
    EXPECT_EQ(WEXITSTATUS(run.status), 101) << run.out << run.err;
    for (const std::string& part : row.says) {
      EXPECT_NE(run.err.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << run.err;
    }
    EXPECT_NE(run.err.find("; or run without --hermetic, and the baker sees this machine as it is\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");  // nothing started, nothing reported
    EXPECT_FALSE(fs::exists(dir / "outside" / "ran"));
  }
}

INSTANTIATE_TEST_SUITE_P(AsEachUser, Hermetic, ::testing::Values(User::Root, User::Nobody),
                         [](const ::testing::TestParamInfo<User>& info) {
                           return std::string(user_name(info.param));
                         });

}  // namespace
}  // namespace preflight
