#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/process_test_child.h"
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

TEST(RunProgramTest, SharesThisProcessConsoleOrHasNone) {
  // A console of the program's own would be one more process (a console
  // host) for every run.
  const std::optional<std::string> own = test_support::OwnConsoleMember();
  if (!own) GTEST_SKIP() << "consoles are Windows's";
  ProgramRun run;
  base::MaybeError error = RunProgram(kChild, {"console"}, "", run);
  ASSERT_FALSE(error) << error->text();
  if (own->empty()) {
    EXPECT_EQ(run.out, "none\n");
  } else {
    std::vector<std::string> members;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) members.push_back(line);
    EXPECT_THAT(members, ::testing::Contains(*own)) << run.out;
  }
}

// Texts the service writes: each must reach a pipe as the same UTF-8 bytes
// (never a code page's), and a console as the same characters.
struct WrittenText {
  const char* name;
  std::string text;
};
const WrittenText kWrittenTexts[] = {
    {"accents", "caf\xc3\xa9 na\xc3\xafve \xc3\x85ngstr\xc3\xb6m\n"},
    {"greek and cyrillic",
     "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 "
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n"},
    {"colour escapes", "\x1b[32m  INFO\x1b[0m[0000] r\xc3\xa9sum\xc3\xa9\n"},
    {"CJK and emoji", "\xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7.jpg\n"},
    {"no line end", "\xc3\xa9t\xc3\xa9"},
};

TEST(StandardOutputTest, APipeGetsTheUtf8BytesUnchanged) {
  for (const WrittenText& c : kWrittenTexts) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    base::MaybeError error = RunProgram(kChild, {"write", c.text}, "", run);
    ASSERT_FALSE(error) << error->text();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.text);
  }
}

TEST(StandardOutputTest, AConsoleShowsTheTextAndKeepsItsCodePage) {
  if (!test_support::OwnConsoleMember())
    GTEST_SKIP() << "consoles are Windows's";
  testing_util::ScopedTempDir dir;
  // Characters a console shows one a cell, in no single 8-bit code page.
  const std::string text =
      kWrittenTexts[1].text.substr(0, kWrittenTexts[1].text.size() - 1);
  const std::string out = ToUtf8(dir.path() / "out");
  const std::string err = ToUtf8(dir.path() / "err");
  test_support::ChildProcess child(kChild, {"console-write", text}, out, err,
                                   {}, test_support::ChildConsole::kHidden);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Wait(), 0);
  const std::string report = testing_util::ReadFileOrDie(err);
  if (report == "none\n") GTEST_SKIP() << "the child got no console";
  std::istringstream lines(report);
  std::string word, before, after, screen;
  lines >> word >> before >> after;
  ASSERT_EQ(word, "cp") << report;
  EXPECT_EQ(after, before) << "start-up changed the console's code page";
  lines >> word >> screen;
  ASSERT_EQ(word, "screen") << report;
  std::string shown;
  for (size_t i = 0; i + 1 < screen.size(); i += 2) {
    shown += static_cast<char>(std::stoi(screen.substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(shown, text);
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

TEST(LogThroughPipeTest, ConcurrentLinesArriveWholeAndApart) {
  // Lines written at once by many threads of a service whose standard
  // output is a pipe: each must arrive whole and alone on its line, none
  // lost, whatever their order.
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  ProgramRun run;
  base::MaybeError error = RunProgram(
      kChild, {"log", std::to_string(kThreads), std::to_string(kLines)}, "",
      run);
  ASSERT_FALSE(error) << error->text();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Everything after the seconds, which may differ.
  auto tail = [](const std::string& line) {
    const size_t end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
  };
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) {
      expected.insert(tail(base::log::FormatLine(
          base::log::Level::kInfo, 0, kLogLineMessage, LogLineFields(t, n))));
    }
  }
  // The level's colour and name, up to the seconds.
  const std::string first =
      base::log::FormatLine(base::log::Level::kInfo, 0, "", {});
  const std::string head = first.substr(0, first.find("[0000]") + 1);
  size_t start = 0;
  int unexpected = 0;
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = run.out.substr(start, end + 1 - start);
    start = end + 1;
    auto found = expected.find(tail(line));
    if (line.rfind(head, 0) != 0 || found == expected.end()) {
      if (++unexpected <= 3) ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    expected.erase(found);
  }
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(expected.size(), 0u) << "lines missing";
}

}  // namespace
}  // namespace platform
