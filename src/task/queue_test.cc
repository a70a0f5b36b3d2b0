#include "task/queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace task {
namespace {

// Runs ops on a fresh queue of the tasks a, b, c, d: "+x" appends x, "-x"
// removes x, "p" pops (its result, or "_" for none, goes into popped).
// Returns "popped|remaining front to back|IndexOf of a b c d".
std::string RunOps(const std::vector<std::string>& ops) {
  std::map<char, TaskImagePtr> t;
  std::map<const TaskImage*, char> name;
  for (char c : std::string("abcd")) {
    t[c] = TaskImage::NewTaskImage(std::string("/p/") + c + ".jpg", 1);
    name[t[c].get()] = c;
  }
  auto q = NewImageQueue();
  std::string popped;
  for (const std::string& op : ops) {
    if (op[0] == '+') q->Append(t[op[1]]);
    if (op[0] == '-') q->Remove(t[op[1]]);
    if (op[0] == 'p') {
      TaskImagePtr ti = q->Pop();
      popped += ti ? name[ti.get()] : '_';
    }
  }
  std::string index;
  for (char c : std::string("abcd")) index += std::to_string(q->IndexOf(t[c]));
  std::string rest;
  const int n = q->Length();
  for (int i = 0; i < n; ++i) rest += name[q->Pop().get()];
  return popped + "|" + rest + "|" + index;
}

TEST(ImageQueueTest, Rules) {
  struct Case {
    const char* what;
    std::vector<std::string> ops;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "||-1-1-1-1"},
      {"pop of empty gives none", {"p", "p"}, "__||-1-1-1-1"},
      {"first in first out", {"+a", "+b", "+c", "p"}, "a|bc|-101-1"},
      {"append of a waiting task keeps its place",
       {"+a", "+b", "+a", "+c", "+b"},
       "|abc|012-1"},
      {"remove from the middle keeps the order",
       {"+a", "+b", "+c", "+d", "-b"},
       "|acd|0-112"},
      {"remove of a task not waiting", {"+a", "-b", "-c"}, "|a|0-1-1-1"},
      {"removed task can come back at the end",
       {"+a", "+b", "-a", "+a"},
       "|ba|10-1-1"},
      {"popped task can be queued again",
       {"+a", "+b", "p", "+a"},
       "a|ba|10-1-1"},
      {"remove twice", {"+a", "-a", "-a", "p"}, "_||-1-1-1-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunOps(c.ops), c.want) << c.what;
}

// Hand-outs of the one task a: "+" appends a, "t" hands it out (a must be
// waiting), "-" removes a, "cN" checks in the N-th hand-out (from 0) and
// writes y (the run may go on) or n, "wN" asks whether it is still wanted.
// Returns the answers, then "|" and HandedOut(a).
std::string RunHandouts(const std::vector<std::string>& ops) {
  TaskImagePtr a = TaskImage::NewTaskImage("/p/a.jpg", 1);
  auto q = NewImageQueue();
  std::vector<ImageQueue::Handout> out;
  std::string answers;
  for (const std::string& op : ops) {
    if (op == "+") q->Append(a);
    if (op == "-") q->Remove(a);
    if (op == "t") out.push_back(q->WaitTake());
    if (op[0] == 'c') answers += q->CheckIn(out.at(op[1] - '0')) ? 'y' : 'n';
    if (op[0] == 'w')
      answers += q->StillWanted(out.at(op[1] - '0')) ? 'y' : 'n';
  }
  return answers + "|" + std::to_string(q->HandedOut(a));
}

TEST(ImageQueueTest, HandoutRules) {
  struct Case {
    const char* what;
    std::vector<std::string> ops;
    const char* want;
  };
  const Case cases[] = {
      {"handed out, checked in", {"+", "t", "w0", "c0"}, "yy|0"},
      {"counted while handed out", {"+", "t"}, "|1"},
      {"removed after the hand-out: the run is withdrawn",
       {"+", "t", "-", "w0", "c0"},
       "nn|0"},
      {"a second check-in answers no", {"+", "t", "c0", "c0"}, "yn|0"},
      {"a request after the removal is wanted, the earlier not",
       {"+", "t", "-", "+", "t", "c1", "c0"},
       "yn|0"},
      {"two hand-outs, both withdrawn",
       {"+", "t", "+", "t", "-", "c0", "c1"},
       "nn|0"},
      {"a removal before the hand-out touches no later one",
       {"+", "-", "+", "t", "c0"},
       "y|0"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunHandouts(c.ops), c.want) << c.what;
}

TEST(ImageQueueTest, NullTaskIsIgnored) {
  auto q = NewImageQueue();
  q->Append(nullptr);
  q->Remove(nullptr);
  EXPECT_EQ(q->Length(), 0);
  EXPECT_EQ(q->IndexOf(nullptr), -1);
}

TEST(ImageQueueTest, ConcurrentWaitPopWakesOnAppendAndEndsOnClose) {
  auto q = NewImageQueue();
  const int kTasks = 200;
  std::vector<TaskImagePtr> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(TaskImage::NewTaskImage("/q/" + std::to_string(i), 0));
  }
  std::vector<TaskImagePtr> got;
  std::thread consumer([&] {
    while (TaskImagePtr ti = q->WaitPop()) got.push_back(ti);
  });
  std::thread producer([&] {
    for (const auto& ti : tasks) q->Append(ti);
  });
  producer.join();
  while (q->Length() > 0) std::this_thread::yield();
  q->Close();
  consumer.join();
  // Every task was popped before Close, so the consumer saw each one, in
  // order, and then the end.
  EXPECT_EQ(got, tasks);
  EXPECT_EQ(q->WaitPop(), nullptr);
}

}  // namespace
}  // namespace task
