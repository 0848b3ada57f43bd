#include "staged_outputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "check.h"
#include "test_support.h"

namespace preflight {
namespace {

TEST(StagedOutputs, CommitPutsEveryFileInPlaceAndLeavesNoTemporary) {
  TestDir out;
  {
    StagedOutputs outputs(out.path);
    stage_output(outputs, "a.jsonl", "first\n");
    stage_output(outputs, "sidecar", "");
    commit_outputs(outputs);
  }
  EXPECT_EQ(names_in(out.path), (std::set<std::string>{"a.jsonl", "sidecar"}));
  EXPECT_EQ(read_text(out.path / "a.jsonl"), "first\n");
  EXPECT_EQ(read_text(out.path / "sidecar"), "");
}

TEST(StagedOutputs, WithoutACommitNothingIsLeft) {
  TestDir out;
  {
    StagedOutputs outputs(out.path);
    stage_output(outputs, "a.jsonl", "first\n");
  }
  EXPECT_TRUE(names_in(out.path).empty());
}

TEST(StagedOutputs, AFailedCommitTakesBackWhatItPlaced) {
  TestDir out;
  // The second file cannot be renamed onto a directory.
  std::filesystem::create_directory(out.path / "sidecar");
  {
    StagedOutputs outputs(out.path);
    stage_output(outputs, "a.jsonl", "first\n");
    stage_output(outputs, "sidecar", "last\n");
    try {
      commit_outputs(outputs);
      ADD_FAILURE() << "commit succeeded";
    } catch (const CheckFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find("write output: rename "), std::string::npos)
          << failure.what();
      EXPECT_NE(std::string(failure.what()).find(" to sidecar: Is a directory"), std::string::npos)
          << failure.what();
    }
  }
  EXPECT_EQ(names_in(out.path), std::set<std::string>{"sidecar"});
  EXPECT_TRUE(std::filesystem::is_empty(out.path / "sidecar"));
}

TEST(StagedOutputs, NeverWritesThroughALinkPlantedUnderATemporaryName) {
  TestDir out;
  TestDir elsewhere;
  const auto victim = elsewhere.path / "victim";
  std::ofstream(victim) << "keep";
  // The first temporary name this process would pick.
  const std::string planted = ".a.jsonl.tmp-" + std::to_string(::getpid()) + "-0";
  std::filesystem::create_symlink(victim, out.path / planted);
  {
    StagedOutputs outputs(out.path);
    stage_output(outputs, "a.jsonl", "first\n");
    commit_outputs(outputs);
  }
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(out.path / "a.jsonl"), "first\n");
  EXPECT_EQ(names_in(out.path), (std::set<std::string>{"a.jsonl", planted}));
}

TEST(StagedOutputs, RefusesAnOutputDirectoryThatIsNone) {
  TestDir dir;
  const auto file = dir.path / "plain-file";
  std::ofstream(file) << "";
  try {
    StagedOutputs outputs(file);
    ADD_FAILURE() << "opened a regular file as the output directory";
  } catch (const CheckFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "write output: open " + file.native() + ": Not a directory (os error 20, ENOTDIR)");
  }
}

}  // namespace
}  // namespace preflight
