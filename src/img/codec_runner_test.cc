#include "img/codec_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "img/codec_runner_testing.h"
#include "platform/test_support.h"
#include "testing/test_util.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace test_support = platform::test_support;

// A fresh tool folder holding copies of the stand-in programs, whose
// runner Execute uses for the test's lifetime; log lines are captured.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::RunsShellScripts()) {
      GTEST_SKIP() << "the stand-in programs are shell scripts; "
                      "platform/process_test.cc covers this platform";
    }
    for (const char* name : {"fake_codec", "flood", "kill_self", "bad_bytes",
                             "show_env", "list_fds", "show_nice"}) {
      Install(name, name);
    }
    tools_.emplace(bin_.path().string());
  }

  void Install(const std::string& stand_in, const std::string& as) {
    fs::copy_file(testing_util::TestDataPath("codecs/fake_bin/" + stand_in),
                  bin_.path() / as, fs::copy_options::overwrite_existing);
  }
  std::string Path(const std::string& name) const { return bin_.Join(name); }
  std::vector<std::string> Lines() { return tools_->Lines(); }

  testing_util::ScopedTempDir bin_;
  std::optional<ScopedToolFolder> tools_;
};

// One case of exit code and stream contents through the fake program.
struct ExitCase {
  const char* label;
  const char* stdout_text;
  const char* stderr_text;
  int exit_code;
  const char* want_out;
  const char* want_err;  // nullptr: no error
};

TEST_F(RunnerTest, ExitStatusAndStreamsMakeTheErrorText) {
  const ExitCase cases[] = {
      {"clean success", "image", "", 0, "image", nullptr},
      {"success with a note", "image", "a note", 0, "image", "a note"},
      {"failure, silent stderr", "ignored", "", 1, "", "exit status 1"},
      {"failure with stderr", "ignored", "bad input\n", 1, "",
       "exit status 1|bad input\n"},
      {"exit 99", "", "too low", 99, "", "exit status 99|too low"},
      {"exit 255", "", "", 255, "", "exit status 255"},
  };
  Install("fake_codec", "tool");
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::SetEnvironmentVariable("FAKE_TOOL_STDOUT", c.stdout_text);
    test_support::SetEnvironmentVariable("FAKE_TOOL_STDERR", c.stderr_text);
    test_support::SetEnvironmentVariable("FAKE_TOOL_EXIT",
                                         std::to_string(c.exit_code));
    size_t logged_before = Lines().size();

    ExecResult r = Execute("tool", {"x"});

    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    std::vector<std::string> lines = Lines();
    if (c.want_err == nullptr) {
      EXPECT_FALSE(r.err.has_value()) << r.err->text();
      EXPECT_EQ(lines.size(), logged_before);
      continue;
    }
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->text(), c.want_err);
    // Exactly one error-level entry naming the program and the error, with
    // both captured streams as fields.
    ASSERT_EQ(lines.size(), logged_before + 1);
    const std::string& line = lines.back();
    EXPECT_THAT(line, HasSubstr("ERROR"));
    // The texts as the log writes them: short text whole, on one line.
    EXPECT_THAT(line, HasSubstr("[cmd] " + Path("tool") + ": " +
                                base::log::Excerpt(c.want_err)));
    EXPECT_THAT(line, HasSubstr("std"));
    EXPECT_THAT(line, HasSubstr("=" + base::log::Excerpt(c.stdout_text)));
    EXPECT_THAT(line, HasSubstr("=" + base::log::Excerpt(c.stderr_text)));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
  test_support::SetEnvironmentVariable("FAKE_TOOL_STDOUT", std::nullopt);
  test_support::SetEnvironmentVariable("FAKE_TOOL_STDERR", std::nullopt);
  test_support::SetEnvironmentVariable("FAKE_TOOL_EXIT", std::nullopt);
}

TEST_F(RunnerTest, ArgumentsArriveOneEachInTheToolFolderWithEmptyStdin) {
  const std::vector<std::string> args = {
      "a b", "", "$HOME", "*", "'q'", "\"d\"", "semi;colon", "--output=x y"};
  ExecResult r = Execute("show_env", args);
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  std::string want = fs::canonical(bin_.path()).string() + "\n";
  for (const std::string& a : args) want += "[" + a + "]\n";
  want += "stdin: eof\n";
  EXPECT_EQ(r.out, want);
}

// A batch on every core must leave room for the previews the user is looking
// at: programs run nicer than the service (never above the lowest priority).
TEST_F(RunnerTest, ProgramsRunAtALowerPriority) {
  const std::optional<int> own = test_support::OwnNiceness();
  ASSERT_TRUE(own.has_value());
  const int want = std::min(*own + 10, 19);
  ExecResult r = Execute("show_nice", {std::to_string(want)});
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  EXPECT_EQ(r.out, std::to_string(want) + "\n");
}

// Files and sockets this process holds open, close-on-exec or not (a library
// or another thread may open them at any moment), never reach a program.
TEST_F(RunnerTest, ProgramsInheritNoDescriptors) {
  const std::string marker = bin_.Join("held-open.txt");
  testing_util::WriteFileOrDie(marker, "x");
  ExecResult r;
  {
    test_support::InheritableFile held(marker);  // not close-on-exec
    ASSERT_TRUE(held.ok());
    r = Execute("list_fds", {});
  }
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  EXPECT_THAT(r.out, HasSubstr("/dev/null"));  // standard input
  EXPECT_THAT(r.out, Not(HasSubstr("held-open.txt")));
  // Standard input and output and error, and the listing's own folder.
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
}

TEST_F(RunnerTest, RelativeToolFolderIsNotResolvedTwice) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(bin_.path().parent_path());
  tools_->Use(bin_.path().filename().string());
  ExecResult r = Execute("show_env", {});
  fs::current_path(old_cwd);
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  EXPECT_THAT(r.out, StartsWith(fs::canonical(bin_.path()).string() + "\n"));
}

TEST_F(RunnerTest, BothPipesDrainedAtOnce) {
  // 4 MiB on each stream in alternating pieces would block a program whose
  // reader waited for one stream to end before reading the other.
  ExecResult r = Execute("flood", {});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.out.size(), 4u << 20);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  // Success with stderr: the error is the whole standard error text.
  EXPECT_EQ(r.err->text().size(), 4u << 20);
  EXPECT_EQ(r.err->text().find_first_not_of('e'), std::string::npos);
}

// An encoder prints the whole image on standard output and may warn beside
// it; a program may flood standard error. The caller gets every byte, the log
// one bounded printable line with the sizes.
TEST_F(RunnerTest, LogEntryHoldsSizesAndPrintableExcerptsOnly) {
  const std::string image =
      std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) +
      std::string(1367260 - 11, '\0');
  const std::string image_file = bin_.Join("image.bin");
  testing_util::WriteFileOrDie(image_file, image);
  Install("fake_codec", "tool");
  test_support::SetEnvironmentVariable("FAKE_TOOL_CAT", image_file);
  test_support::SetEnvironmentVariable(
      "FAKE_TOOL_STDERR", "Corrupt JPEG data: premature end of data segment");

  struct Case {
    const char* label;
    const char* program;
    size_t out_size;
    size_t err_size;
    std::string want_message;
    std::string want_std;  // the start of the std field's value
  } cases[] = {
      {"image on stdout with a warning", "tool", image.size(), 48,
       "[cmd] " + Path("tool") +
           ": Corrupt JPEG data: premature end of data segment",
       "\\xff\\xd8\\xff\\xe0\\x00\\x10JFIF\\x00\\x00"},
      {"4 MiB on each stream", "flood", 4u << 20, 4u << 20,
       "[cmd] " + Path("flood") + ": eeee", "oooo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t logged_before = Lines().size();
    ExecResult r = Execute(c.program, {});
    EXPECT_EQ(r.out.size(), c.out_size);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->text().size(), c.err_size);  // whole for the caller

    ASSERT_EQ(Lines().size(), logged_before + 1);
    const std::string line = Lines().back();
    EXPECT_LE(line.size(), 3000u);
    EXPECT_THAT(line, HasSubstr(c.want_message));
    EXPECT_THAT(line, HasSubstr("=" + c.want_std));
    EXPECT_THAT(line,
                HasSubstr(" ... (" + std::to_string(c.out_size) + " bytes)"));
    if (c.err_size > base::log::kExcerptWholeLimit) {
      EXPECT_THAT(line,
                  HasSubstr(" ... (" + std::to_string(c.err_size) + " bytes)"));
    }
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    for (unsigned char ch : line) {
      if (ch != '\n' && ch != '\x1b') EXPECT_GE(ch, 0x20) << line;
    }
  }
  test_support::SetEnvironmentVariable("FAKE_TOOL_CAT", std::nullopt);
  test_support::SetEnvironmentVariable("FAKE_TOOL_STDERR", std::nullopt);
}

TEST_F(RunnerTest, ProgramsThatCannotRunGiveTheSystemsText) {
  testing_util::WriteFileOrDie(Path("not_executable"), "#!/bin/sh\n");
  fs::permissions(Path("not_executable"),
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(Path("a_folder"));

  struct Case {
    const char* name;
    const char* want_suffix;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"not_executable", "Permission denied"},
      {"a_folder", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logged_before = Lines().size();
    ExecResult r = Execute(c.name, {});
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->text(),
              "exec " + Path(c.name) + ": " + std::string(c.want_suffix));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, -1);
    ASSERT_EQ(Lines().size(), logged_before + 1);
    EXPECT_THAT(Lines().back(), HasSubstr("[cmd] " + Path(c.name) + ": exec "));
  }
}

TEST_F(RunnerTest, MissingToolFolderIsAnError) {
  tools_->Use(bin_.Join("no_such_folder"));
  ExecResult r = Execute("show_env", {});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_THAT(r.err->text(), StartsWith("exec " + bin_.Join("no_such_folder")));
}

TEST_F(RunnerTest, KilledBySignal) {
  ExecResult r = Execute("kill_self", {});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->text(), "signal: Killed|about to die\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, -1);
}

TEST_F(RunnerTest, NonUtf8BytesPassUnchanged) {
  ExecResult ok = Execute("bad_bytes", {});
  EXPECT_EQ(ok.out, "out:\xff\xfe\xc0\n");
  ASSERT_TRUE(ok.err.has_value());
  EXPECT_EQ(ok.err->text(), "err:\xff\xc0\x80\n");

  ExecResult failed = Execute("bad_bytes", {"fail"});
  EXPECT_EQ(failed.out, "");
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->text(), "exit status 3|err:\xff\xc0\x80\n");
}

class RecordingRunner : public CodecRunner {
 public:
  ExecResult Run(const std::string& name,
                 const std::vector<std::string>& args) override {
    calls.push_back(name);
    ExecResult r;
    r.out = "fake";
    r.exit_code = 0;
    return r;
  }
  std::vector<std::string> calls;
};

TEST_F(RunnerTest, TestRunnerReplacesAndRestores) {
  RecordingRunner fake;
  CodecRunner* folder = SetCodecRunner(&fake);
  EXPECT_NE(folder, nullptr);
  EXPECT_EQ(Execute("anything", {}).out, "fake");
  EXPECT_EQ(SetCodecRunner(folder), &fake);
  EXPECT_EQ(fake.calls, std::vector<std::string>{"anything"});
  EXPECT_THAT(Execute("show_env", {}).out, HasSubstr("stdin: eof"));
}

TEST_F(RunnerTest, ArgumentWithZeroByteIsRefusedAndNothingRuns) {
  const std::string cut("out.jpg\0--evil", 15);
  ExecResult r = Execute("fake_codec", {"-o", cut});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->text(), "fake_codec: argument 2 holds a zero byte; not run");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(Path("calls.log"))) << "the program ran";
  EXPECT_FALSE(fs::exists(Path("out.jpg")));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("zero byte"));

  // A test runner is not asked either.
  RecordingRunner fake;
  ExecResult f;
  {
    ScopedCodecRunner installed(fake);
    f = Execute("anything", {std::string(1, '\0')});
  }
  EXPECT_TRUE(f.err.has_value());
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(RunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  // Each thread's child must see end of file on its own pipes even while
  // other threads start children (descriptors are not inherited across).
  std::vector<std::thread> threads;
  std::vector<std::string> outs(6);
  std::vector<std::string> errs(6);
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      ExecResult r = i % 2 ? Execute("flood", {})
                           : Execute("show_env", {std::to_string(i)});
      outs[i] = r.out;
      errs[i] = r.err ? r.err->text() : "";
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (i % 2) {
      EXPECT_EQ(outs[i].size(), 4u << 20);
      EXPECT_EQ(errs[i].size(), 4u << 20);
    } else {
      EXPECT_THAT(outs[i],
                  HasSubstr("[" + std::to_string(i) + "]\nstdin: eof"));
      EXPECT_EQ(errs[i], "");
    }
  }
}

}  // namespace
}  // namespace img
