#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "testing/test_util.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The program of process_test_child.cc.
const std::string kChild = PROCESS_TEST_CHILD;

// The arguments the child printed in its "args" mode.
std::vector<std::string> DecodeArgs(const std::string& out) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    std::string arg;
    for (size_t i = start; i + 1 < end; i += 2) {
      arg += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
    }
    args.push_back(arg);
    start = end + 1;
  }
  return args;
}

fs::path FromUtf8(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string ToUtf8(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(RunProgramTest, AwkwardArgumentsArriveExactlyAsGiven) {
  // Each one a way a command line can be split or eaten wrongly.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "\"",
      "\"\"",
      "say \"hi\"",
      "a\\",
      "a\\\\",
      "\\\"",
      "a\\\"b",
      "dir with space\\",
      "trailing\\\\ \\",
      "tab\there",
      " leading and trailing ",
      "%PATH%",
      "^&|<>",
      "$HOME",
      "*",
      "'q'",
      "semi;colon",
      "--output=x y",
      "caf\xc3\xa9",
      "\xe5\x9c\x96\xe7\x89\x87 \xe5\x8e\x8b\xe7\xb8\xae",  // CJK
      "\xf0\x9f\x93\xb7\xf0\x9f\x8c\x88",                   // emoji
      "",
  };
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  ProgramRun run;
  base::MaybeError error = RunProgram(kChild, call, "", run);
  ASSERT_FALSE(error) << error->text();
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> got = DecodeArgs(run.out);
  ASSERT_EQ(got.size(), args.size()) << run.out;
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(got[i], args[i]) << "argument " << i + 1;
  }
}

TEST(RunProgramTest, BothStreamsAreReadAtOnce) {
  // 1 MiB on each stream in alternating pieces: a reader that waited for
  // one stream's end before reading the other would leave the program
  // blocked on a full pipe.
  ProgramRun run;
  base::MaybeError error =
      RunProgram(kChild, {"flood", std::to_string(1 << 20)}, "", run);
  ASSERT_FALSE(error) << error->text();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.size(), 1u << 20);
  EXPECT_EQ(run.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(run.err.size(), 1u << 20);
  EXPECT_EQ(run.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProgramTest, ExitCodesComeBackWithBothStreams) {
  for (const int code : {0, 1, 3, 99, 255}) {
    SCOPED_TRACE(code);
    ProgramRun run;
    base::MaybeError error =
        RunProgram(kChild, {"exit", std::to_string(code)}, "", run);
    ASSERT_FALSE(error) << error->text();
    EXPECT_EQ(run.exit_code, code);
    EXPECT_EQ(run.ended_by, "");
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "err");
  }
}

TEST(RunProgramTest, AProgramThatDiesSaysHow) {
  // The child prints the text it expects (a signal on POSIX, an exception
  // code on Windows) as its first line before it dies. (Wine's crash
  // debugger may append its report to the streams.)
  ProgramRun run;
  base::MaybeError error = RunProgram(kChild, {"die"}, "", run);
  ASSERT_FALSE(error) << error->text();
  EXPECT_FALSE(run.exit_code.has_value()) << *run.exit_code;
  EXPECT_EQ(run.ended_by, run.out.substr(0, run.out.find('\n')));
  EXPECT_NE(run.ended_by, "");
  EXPECT_THAT(run.err, StartsWith("about to"));
}

TEST(RunProgramTest, RunsInTheWorkingFolderWithEmptyInput) {
  testing_util::ScopedTempDir dir;
  ProgramRun run;
  base::MaybeError error =
      RunProgram(kChild, {"where"}, ToUtf8(dir.path()), run);
  ASSERT_FALSE(error) << error->text();
  const size_t line_end = run.out.find('\n');
  ASSERT_NE(line_end, std::string::npos) << run.out;
  EXPECT_TRUE(fs::equivalent(FromUtf8(run.out.substr(0, line_end)), dir.path()))
      << run.out;
  EXPECT_EQ(run.out.substr(line_end + 1), "stdin: eof\n");
}

TEST(RunProgramTest, InheritsNothingThisProcessHoldsOpen) {
  // Inheritable on purpose: a library or another thread may open files so
  // at any moment.
  testing_util::ScopedTempDir dir;
  const std::string marker = dir.Join("held-open.txt");
  testing_util::WriteFileOrDie(marker, "x");
  test_support::InheritableFile held(marker);
  ASSERT_TRUE(held.ok());
  ProgramRun run;
  base::MaybeError error =
      RunProgram(kChild, {"handle", std::to_string(held.value())}, "", run);
  ASSERT_FALSE(error) << error->text();
  EXPECT_THAT(run.out, Not(HasSubstr("held-open.txt")));
}

TEST(RunProgramTest, ProgramsEndWithAServiceKilledWhileStartingThem) {
  if (!kProgramsEndWithTheService) {
    GTEST_SKIP() << "programs are not ended with the service here";
  }
  // A stand-in service that starts programs back to back spends most of
  // its time inside their creation, so kills at random instants land
  // there: a program placed in the job only after its creation would then
  // be left behind (suspended, for ever).
  testing_util::ScopedTempDir dir;
  const std::string program = ToUtf8(FromUtf8(kChild).filename());
  // The runner's programs still running; a program the system starts
  // beside them (a console host) is not one.
  auto left_of = [&program](int64_t service) {
    std::vector<std::string> left;
    for (const std::string& name : test_support::ProgramsStartedBy(service)) {
      if (name == program) left.push_back(name);
    }
    return left;
  };
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> after_ms(150, 600);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    int64_t service = -1;
    {
      test_support::ChildProcess runner(kChild, {"start-forever", kChild},
                                        dir.Join("out.txt"),
                                        dir.Join("err.txt"), {});
      ASSERT_TRUE(runner.started());
      service = runner.Id();
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(random)));
      ASSERT_FALSE(runner.Poll().has_value())
          << testing_util::ReadFileOrDie(dir.Join("err.txt"));
    }  // killed here
    // The system ends the job's programs once the last handle to the job,
    // the killed process's, is closed: a moment later.
    std::vector<std::string> left = left_of(service);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = left_of(service);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

TEST(RunProgramTest, ArgumentsThatAreNotUtf8) {
  const std::string bad = "\xff\xfe";
  ProgramRun run;
  base::MaybeError error = RunProgram(kChild, {"args", bad}, "", run);
  if (kArgumentsMustBeUtf8) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(),
              "exec " + kChild + ": argument 2 is not valid UTF-8");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.exit_code.has_value());
  } else {
    ASSERT_FALSE(error) << error->text();
    EXPECT_EQ(DecodeArgs(run.out), std::vector<std::string>{bad});
  }
}

TEST(RunProgramTest, ProgramsThatCannotStartAreErrors) {
  testing_util::ScopedTempDir dir;
  const std::string missing = ToUtf8(dir.path() / "missing");
  ProgramRun run;
  base::MaybeError error = RunProgram(missing, {}, "", run);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->text(), StartsWith("exec " + missing + ": "));
  EXPECT_GT(error->text().size(), ("exec " + missing + ": ").size());
  EXPECT_FALSE(run.exit_code.has_value());

  ProgramRun in_missing_folder;
  error = RunProgram(kChild, {"where"}, ToUtf8(dir.path() / "no_such_folder"),
                     in_missing_folder);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->text(), StartsWith("exec " + kChild + ": "));
  EXPECT_EQ(in_missing_folder.out, "");
}

TEST(RunProgramTest, ConcurrentRunsKeepTheirOwnOutput) {
  // Each run must see the end of its own pipes while other threads start
  // programs: no write end may leak into another thread's child.
  std::vector<std::thread> threads;
  std::vector<ProgramRun> runs(6);
  std::vector<std::string> errors(6);
  for (size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      base::MaybeError error =
          i % 2 ? RunProgram(kChild, {"flood", std::to_string(1 << 20)}, "",
                             runs[i])
                : RunProgram(kChild, {"args", std::to_string(i)}, "", runs[i]);
      if (error) errors[i] = error->text();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(runs[i].exit_code, 0);
    if (i % 2) {
      EXPECT_EQ(runs[i].out.size(), 1u << 20);
      EXPECT_EQ(runs[i].err.size(), 1u << 20);
    } else {
      EXPECT_EQ(DecodeArgs(runs[i].out),
                std::vector<std::string>{std::to_string(i)});
    }
  }
}

}  // namespace
}  // namespace platform
