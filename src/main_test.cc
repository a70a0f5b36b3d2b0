// Process-level tests: start the built service binary and check its exit
// status, its standard output and standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "testing/test_util.h"

namespace {

namespace test_support = platform::test_support;

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One run of the service with its output captured in files.
std::vector<test_support::EnvironmentChange> WithDebug(
    std::vector<test_support::EnvironmentChange> environment,
    std::optional<std::string> debug_env) {
  environment.push_back({"tiq_debug", std::move(debug_env)});
  return environment;
}

class Process {
 public:
  // `debug_env`: the value of "tiq_debug", or nullopt to leave it unset.
  // `environment`: more changes to the child's environment.
  explicit Process(
      std::vector<std::string> args,
      std::optional<std::string> debug_env = std::nullopt,
      std::vector<test_support::EnvironmentChange> environment = {})
      : out_(dir_.Join("stdout")),
        err_(dir_.Join("stderr")),
        child_(IMGSVC_PATH, args, out_, err_,
               WithDebug(std::move(environment), std::move(debug_env))) {}

  bool spawned() const { return child_.started(); }
  const test_support::ChildProcess& child() const { return child_; }

  // The exit status, or nullopt if the process is still running after
  // `limit` (a hang is a failure, not a slow result).
  std::optional<int> Wait(
      std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!child_.Poll() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child_.Poll();
  }

  // Waits until standard output holds `text` or the process has ended.
  bool WaitForOutput(std::string_view text,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      if (child_.Poll()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  testing_util::ScopedTempDir dir_;
  std::string out_, err_;
  test_support::ChildProcess child_;
};

// A listening socket on a free loopback port, held for the test.
using HeldPort = test_support::HeldPort;

int CountContaining(const std::string& text, std::string_view part) {
  int n = 0;
  for (const auto& line : Lines(text))
    n += line.find(part) != std::string::npos;
  return n;
}

TEST(ImgsvcProcessTest, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\n"},
      {{"-cacheDir"}, 2, "flag needs an argument: -cacheDir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Process p(c.args);
    ASSERT_TRUE(p.spawned());
    EXPECT_EQ(p.Wait(), c.status);
    const std::string err = p.Err();
    EXPECT_THAT(err, HasSubstr(c.stderr_part));
    EXPECT_THAT(err, HasSubstr("Usage of "));
    EXPECT_THAT(err, HasSubstr("server port (default 8080)"));
    EXPECT_THAT(err, HasSubstr("dir for image processing executables"));
    EXPECT_THAT(err, HasSubstr("dir for image backup and thumbnails"));
    // Nothing started: no log lines.
    EXPECT_EQ(p.Out(), "");
  }
}

TEST(ImgsvcProcessTest, PortInUseEndsWithOneFatalLine) {
  HeldPort held;
  Process p({"-port", std::to_string(held.port()), "-binDir", "/b", "-cacheDir",
             "/c"});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Out();
  EXPECT_EQ(CountContaining(out, "FATAL"), 1) << out;
  EXPECT_THAT(out,
              HasSubstr("listen tcp 127.0.0.1:" + std::to_string(held.port()) +
                        ": bind: " + test_support::AddressInUseText()));
  EXPECT_EQ(p.Err(), "");
}

TEST(ImgsvcProcessTest, StartsAndLogsItsSettings) {
  // Bind a free port, release it, and start the service there.
  int port;
  {
    HeldPort probe;
    port = probe.port();
  }
  Process p({"-port=" + std::to_string(port), "-binDir", "/tools",
             "--cacheDir=/cache"});
  ASSERT_TRUE(p.spawned());
  ASSERT_TRUE(p.WaitForOutput("port=" + std::to_string(port))) << p.Out();
  const std::string out = p.Out();
  if (out.find("FATAL") != std::string::npos) {
    GTEST_SKIP() << "port taken by someone else meanwhile: " << out;
  }
  const auto lines = Lines(out);
  ASSERT_GE(lines.size(), 5u);
  const char* expected[] = {"Debug: false", "CacheDir: /cache",
                            "BinDir: /tools", "Server Starting...", nullptr};
  for (int i = 0; expected[i] != nullptr; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("INFO\x1b[0m["));
    EXPECT_THAT(lines[i], HasSubstr(std::string("] ") + expected[i]));
  }
  EXPECT_FALSE(p.Wait(std::chrono::seconds(1))) << "service ended early";
}

// Sends `request` to the service and reads until `done(received)` holds or
// the connection ends (5 s receive time-out).
template <typename Pred>
std::string Exchange(int port, const std::string& request, Pred done) {
  test_support::LoopbackClient client(static_cast<uint16_t>(port));
  std::string got;
  if (client.connected() &&
      client.SendOnce(request) == static_cast<int64_t>(request.size())) {
    char buf[4096];
    while (!done(got)) {
      const int64_t n = client.Receive(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

TEST(ImgsvcProcessTest, ServesInfoAndTheTickStream) {
  int port;
  {
    HeldPort probe;
    port = probe.port();
  }
  Process p({"-port", std::to_string(port)});
  ASSERT_TRUE(p.WaitForOutput("port=" + std::to_string(port))) << p.Out();
  if (p.Out().find("FATAL") != std::string::npos) {
    GTEST_SKIP() << "port taken by someone else meanwhile: " << p.Out();
  }
  std::string info;
  for (int attempt = 0; attempt < 100 && info.empty(); ++attempt) {
    info = Exchange(port, "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    [](const std::string& r) {
                      return r.find("{\"ack\":true}") != std::string::npos;
                    });
    if (info.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(info, HasSubstr("{\"ack\":true}"));

  // One empty request frame; the stream answers with chunks, the first Tick
  // about a second later: field 1, varint seconds since 1970.
  const std::string request =
      "POST /Service/SubscribeTick HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web+proto\r\nContent-Length: 5\r\n\r\n" +
      std::string(5, '\0');
  const std::string got = Exchange(port, request, [](const std::string& r) {
    const size_t body = r.find("\r\n\r\n");
    // Chunk-size line, then a frame whose payload starts with tag 0x08.
    return body != std::string::npos &&
           r.find("\r\n\0\0\0\0", body + 4) != std::string::npos &&
           r.find('\x08', body) != std::string::npos &&
           r.size() > r.find('\x08', body) + 5;
  });
  ASSERT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  const size_t tag = got.find('\x08', got.find("\r\n\r\n"));
  ASSERT_NE(tag, std::string::npos) << got;
  int64_t seconds = 0;
  for (size_t i = tag + 1, shift = 0; i < got.size(); ++i, shift += 7) {
    seconds |= int64_t{static_cast<uint8_t>(got[i]) & 0x7f} << shift;
    if ((static_cast<uint8_t>(got[i]) & 0x80) == 0) break;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(seconds, now, 5);

  // The listener goes on serving after the stream's client went away.
  info = Exchange(port, "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                  [](const std::string& r) {
                    return r.find("{\"ack\":true}") != std::string::npos;
                  });
  EXPECT_THAT(info, HasSubstr("{\"ack\":true}"));
}

std::unique_ptr<test_support::LoopbackClient> ConnectTo(int port) {
  auto client = std::make_unique<test_support::LoopbackClient>(
      static_cast<uint16_t>(port));
  if (!client->connected()) return nullptr;
  client->SetSendTimeout(std::chrono::seconds(10));
  return client;
}

TEST(ImgsvcProcessTest, StalledBodiesHoldBoundedMemory) {
  int port;
  {
    HeldPort probe;
    port = probe.port();
  }
  // Under AddressSanitizer freed blocks wait in a quarantine (256 MB by
  // default) before reuse, so a body buffer that grew leaves its earlier
  // copies resident: a small quarantine makes the figure the live memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Process p({"-port", std::to_string(port)}, std::nullopt,
            {{"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                  (asan && *asan ? ":" : "") +
                                  "quarantine_size_mb=4"}});
  ASSERT_TRUE(p.WaitForOutput("port=" + std::to_string(port))) << p.Out();
  if (p.Out().find("FATAL") != std::string::npos) {
    GTEST_SKIP() << "port taken by someone else meanwhile: " << p.Out();
  }
  auto info = [port] {
    return Exchange(port, "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    [](const std::string& r) {
                      return r.find("{\"ack\":true}") != std::string::npos;
                    });
  };
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    answer = info();
    if (answer.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(answer, HasSubstr("{\"ack\":true}"));
  const int64_t before = p.child().ResidentKiB();
  ASSERT_GT(before, 0);

  // 40 connections, each stalled one byte short of the largest body a
  // text-framed call may send (5592412 bytes): 224 MB if all were held. The
  // budget lets the service hold 64 MiB of them (plus the sanitizer's
  // shadow of it).
  const std::string head =
      "POST /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web-text\r\n"
      "Content-Length: 5592412\r\n\r\n";
  const std::string body(5592412 - 1, 'A');
  std::vector<std::unique_ptr<test_support::LoopbackClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(ConnectTo(port));
    ASSERT_NE(clients.back(), nullptr);
    // A refused connection may be closed before all of it is sent.
    if (clients.back()->SendOnce(head) > 0) clients.back()->SendOnce(body);
  }
  // Let the service take in what the sockets still buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t after = p.child().ResidentKiB();
  EXPECT_LT(after - before, 120 << 10)
      << "resident KiB before " << before << ", after " << after;
  EXPECT_THAT(info(), HasSubstr("{\"ack\":true}"));
  clients.clear();
  EXPECT_FALSE(p.Wait(std::chrono::seconds(0))) << "service ended";
}

TEST(ImgsvcProcessTest, DebugModeFollowsTheEnvironment) {
  // Debug mode shows as the router's route table, printed before the
  // listener opens (which fails here, so the run is short).
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},
      {"0", true},
      {"false", true},
      {"", false},
      {std::nullopt, false}};
  for (const auto& [value, debug] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    Process p({"-port=70000"}, value);
    ASSERT_TRUE(p.spawned());
    EXPECT_EQ(p.Wait(), 1);
    const std::string out = p.Out();
    EXPECT_THAT(out, HasSubstr("listen tcp: address 127.0.0.1:70000: invalid "
                               "port"));
    EXPECT_EQ(out.find("/info") != std::string::npos, debug) << out;
  }
}

TEST(ImgsvcProcessTest, OptionsAfterAPlainWordAreIgnored) {
  HeldPort held;
  Process p({"word", "-port", std::to_string(held.port())});
  ASSERT_TRUE(p.spawned());
  // Either it listens on 8080 (and logs port=8080) or 8080 is busy here and
  // the one fatal line names it; the held port is never used.
  const bool on_default = p.WaitForOutput("port=8080");
  const std::string out = p.Out();
  EXPECT_TRUE(on_default || out.find("127.0.0.1:8080") != std::string::npos)
      << out;
  EXPECT_THAT(out, Not(HasSubstr(std::to_string(held.port()))));
}

}  // namespace
