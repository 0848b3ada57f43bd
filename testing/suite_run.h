// What the end-to-end tests share: the suite copy under test (SUITE_PATH, built with a
// dispatching baker and the scratch volume SCRATCH_VOLUME_PATH) run against a baker
// script that each test writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "baker_scripts.h"
#include "subprocess.h"

namespace preflight {

// The raw wait status of a run and what it printed.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A fixture with a private directory for the test's baker scripts and files, which
// checks afterwards that every case released its workspace on the scratch volume,
// pass or fail. `prologue` starts every baker script.
class SuiteRun : public ::testing::Test {
 protected:
  explicit SuiteRun(std::string prologue_ = std::string(testing_scripts::BAKER_PROLOGUE))
      : prologue(std::move(prologue_)) {}

  void SetUp() override {
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          (std::string(test.test_suite_name()) + "-" + std::to_string(::getpid()) + "-" +
           test.name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(SCRATCH_VOLUME_PATH);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    const std::filesystem::path base =
        std::filesystem::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
    if (std::filesystem::exists(base)) {
      EXPECT_TRUE(std::filesystem::is_empty(base)) << base;
    }
  }

  // Writes the prologue and `body` as a new executable script; its path.
  std::string baker(const std::string& body) {
    const std::filesystem::path path = dir / ("baker-" + std::to_string(count++));
    std::ofstream(path) << prologue << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Runs `suite_path` with `args`, its baker being the script of `body`.
  Outcome suite(const std::string& body, std::vector<std::string> args,
                const char* suite_path = SUITE_PATH) {
    args.insert(args.begin(), {"RIDGECAST_TEST_BAKER=" + baker(body), suite_path});
    const CapturedRun run = run_captured("/usr/bin/env", args, "run suite");
    return {run.status, run.stdout_bytes, run.stderr_bytes};
  }

  std::string prologue;
  std::filesystem::path dir;
  int count = 0;
};

}  // namespace preflight
