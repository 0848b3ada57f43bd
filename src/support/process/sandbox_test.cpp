#include "sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

TEST(Sandbox, EnvironmentIsTheFixedSetAndWhatPassesThrough) {
  ASSERT_EQ(setenv("SANDBOX_TEST_SET", "from the suite", 1), 0);
  ASSERT_EQ(setenv("LANG", "de_DE.UTF-8", 1), 0);
  ASSERT_EQ(unsetenv("SANDBOX_TEST_UNSET"), 0);
  const std::vector<std::string> fixed = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp",
                                          "LANG=C.UTF-8", "TZ=UTC"};
  struct Row {
    std::vector<std::string> passed;
    std::vector<std::string> environment;
  };
  const Row rows[] = {
      {{}, fixed},
      {{"SANDBOX_TEST_SET"}, {fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], "SANDBOX_TEST_SET=from the suite"}},
      // A name the suite lacks stays absent; a name given twice passes once.
      {{"SANDBOX_TEST_UNSET", "SANDBOX_TEST_SET", "SANDBOX_TEST_SET"},
       {fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], "SANDBOX_TEST_SET=from the suite"}},
      // A fixed name passed through takes the suite's value instead.
      {{"LANG"}, {fixed[0], fixed[1], fixed[2], fixed[4], "LANG=de_DE.UTF-8"}},
  };
  for (const Row& row : rows) {
    SandboxSettings settings;
    settings.passed = row.passed;
    const Sandbox sandbox = make_sandbox(settings, "/bin/sh", "/r", "/w");
    EXPECT_EQ(sandbox.environment, row.environment) << testing::PrintToString(row.passed);
    EXPECT_EQ(sandbox.read_only, "/r");
    EXPECT_EQ(sandbox.writable, "/w");
  }
}

// Each row: the step that failed, its errno, the system's settings as the refusal reads
// them, and what the refusal must say of the cause.
TEST(Sandbox, RefusalNamesTheLikelyCause) {
  struct Row {
    int step;
    int err;
    std::map<std::string, std::string> settings;
    const char* reason;
    const char* remedy;
  };
  const Row rows[] = {
      {SANDBOX_UNSHARE_USER, ENOSPC, {{"/proc/sys/user/max_user_namespaces", "0"}},
       "user.max_user_namespaces is 0", "sysctl -w user.max_user_namespaces=10000"},
      {SANDBOX_UNSHARE_USER, ENOSPC, {{"/proc/sys/user/max_user_namespaces", "15"}},
       "as many user namespaces as user.max_user_namespaces allows", "raise user.max_user_namespaces"},
      {SANDBOX_UNSHARE_USER, EPERM, {{"/proc/sys/kernel/unprivileged_userns_clone", "0"}},
       "kernel.unprivileged_userns_clone is 0", "sysctl -w kernel.unprivileged_userns_clone=1"},
      {SANDBOX_UNSHARE_USER, EPERM, {{"/proc/self/status:Seccomp", "2"}}, "a seccomp filter refuses",
       "seccomp profile"},
      {SANDBOX_READ_ONLY, ENOSYS, {{"/proc/self/status:Seccomp", "2"}}, "a seccomp filter refuses",
       "mount_setattr"},
      // Ubuntu 24.04: the namespace is made, then nothing may be done in it.
      {SANDBOX_UID_MAP, EPERM, {{"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1"}},
       "AppArmor restricts unprivileged user namespaces", "`userns,`"},
      {SANDBOX_TMP, EACCES, {{"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1"}},
       "AppArmor restricts", "apparmor_parser"},
      {SANDBOX_PROC, EPERM, {}, "parts of /proc are covered", "/proc unmasked"},
      {SANDBOX_READ_ONLY, ENOSYS, {}, "lacks mount_setattr", "Linux 5.12"},
      {SANDBOX_UNSHARE_USER, EINVAL, {}, "no user or PID namespace here: it was built without them",
       "CONFIG_USER_NS"},
      {SANDBOX_LOOPBACK, EPERM, {}, "the kernel refused a step", "allow user namespaces"},
  };
  for (const Row& row : rows) {
    static const std::map<std::string, std::string>* settings;
    settings = &row.settings;
    const SandboxRefusal refusal =
        sandbox_refusal(row.step, row.err, [](const char* path) -> std::optional<std::string> {
          const auto found = settings->find(path);
          if (found == settings->end()) return std::nullopt;
          return found->second;
        });
    SCOPED_TRACE(refusal.failure);
    EXPECT_EQ(refusal.failure.rfind(sandbox_step_text(row.step, nullptr) + ": ", 0), 0u);
    EXPECT_NE(refusal.reason.find(row.reason), std::string::npos) << refusal.reason;
    EXPECT_NE(refusal.remedy.find(row.remedy), std::string::npos) << refusal.remedy;
  }
}

// A step that fails for one run (here the writable directory is gone) fails that run with
// the step, and the program never starts.
TEST(Sandbox, AFailedStepFailsTheRunWithoutStartingIt) {
  if (const auto refusal = probe_sandbox()) {
    // Skipped only where the kernel, asked by another program, makes no namespaces either.
    const std::string kernel = namespaces_refused(getuid(), getgid());
    ASSERT_FALSE(kernel.empty()) << "no sandbox, though unshare makes the namespaces: " << refusal->failure;
    GTEST_SKIP() << "the kernel makes no namespaces here: " << kernel;
  }
  const TestDir dir;
  const std::string ran = (dir.path / "ran").native();
  const Sandbox sandbox = make_sandbox({}, "/bin/sh", dir.path.native(), (dir.path / "gone").native());
  StartOptions options;
  options.sandbox = &sandbox;
  const std::string message = failure_of([&] {
    run_streamed("/bin/sh", {"-c", "echo ran > " + ran}, "ctx", in_memory(""), in_memory(""), options);
  });
  EXPECT_EQ(message, "ctx: open_tree " + (dir.path / "gone").native() +
                         ": No such file or directory (os error 2, ENOENT)");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace preflight
