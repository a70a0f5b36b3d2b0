#include "task/output_claims.h"

#include <algorithm>
#include <iterator>

#include "task/errors.h"
#include "task/task_image.h"

namespace task {
namespace {

bool ByCanonical(const TaskImage* a, const TaskImage* b) {
  return a->CanonicalPath() < b->CanonicalPath();
}

}  // namespace

const TaskImage* OutputClaims::SourceAtLocked(
    std::string_view canonical) const {
  auto it = std::lower_bound(sources_.begin(), sources_.end(), canonical,
                             [](const TaskImage* t, std::string_view key) {
                               return t->CanonicalPath() < key;
                             });
  if (it == sources_.end() || (*it)->CanonicalPath() != canonical) {
    return nullptr;
  }
  return *it;
}

bool OutputClaims::AddSource(const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  auto it =
      std::lower_bound(sources_.begin(), sources_.end(), task, ByCanonical);
  if (it != sources_.end() && (*it)->CanonicalPath() == task->CanonicalPath()) {
    return *it == task;
  }
  sources_.insert(it, task);
  return true;
}

void OutputClaims::AddSources(
    const std::vector<std::shared_ptr<TaskImage>>& tasks) {
  // Usually every task has its canonical path, they come in its order (the
  // registry hands them over in path order, and most images are registered
  // under their canonical spelling) and after every registered one: then
  // they are appended as they are.
  bool inOrder = true;
  for (size_t i = 0; i < tasks.size() && inOrder; ++i) {
    inOrder = !tasks[i]->CanonicalPath().empty() &&
              (i == 0 || ByCanonical(tasks[i - 1].get(), tasks[i].get()));
  }
  std::lock_guard<std::mutex> l(mu_);
  if (inOrder && !tasks.empty() &&
      (sources_.empty() || ByCanonical(sources_.back(), tasks.front().get()))) {
    if (sources_.capacity() - sources_.size() < tasks.size()) {
      sources_.reserve(sources_.size() +
                       std::max(sources_.size(), tasks.size()));
    }
    for (const auto& t : tasks) sources_.push_back(t.get());
    return;
  }
  std::vector<const TaskImage*> fresh;
  for (const auto& t : tasks) {
    if (!t->CanonicalPath().empty()) fresh.push_back(t.get());
  }
  std::sort(fresh.begin(), fresh.end(), ByCanonical);
  std::vector<const TaskImage*> merged;
  merged.reserve(sources_.size() + fresh.size());
  std::merge(sources_.begin(), sources_.end(), fresh.begin(), fresh.end(),
             std::back_inserter(merged), ByCanonical);
  sources_.swap(merged);
}

void OutputClaims::RemoveSources(std::vector<const TaskImage*> tasks) {
  if (tasks.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (tasks.size() < 16) {
    for (const TaskImage* t : tasks) {
      auto it =
          std::lower_bound(sources_.begin(), sources_.end(), t, ByCanonical);
      if (it != sources_.end() && *it == t) sources_.erase(it);
    }
    return;
  }
  // One pass: each source goes when it is one of the tasks.
  std::sort(tasks.begin(), tasks.end());
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                [&](const TaskImage* t) {
                                  return std::binary_search(tasks.begin(),
                                                            tasks.end(), t);
                                }),
                 sources_.end());
}

const TaskImage* OutputClaims::SourceAt(std::string_view canonical) const {
  std::lock_guard<std::mutex> l(mu_);
  return SourceAtLocked(canonical);
}

base::MaybeError OutputClaims::Claim(const std::string& canonical,
                                     const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  if (const TaskImage* source = SourceAtLocked(canonical);
      source != nullptr && source != task) {
    return ErrorOutputIsSource();
  }
  auto [it, added] =
      outputs_.emplace(platform::NameKey(canonical, rule_), task);
  if (!added && it->second != task) return ErrorOutputPathTaken();
  return std::nullopt;
}

void OutputClaims::Release(const std::string& canonical,
                           const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = outputs_.find(platform::NameKey(canonical, rule_));
  if (it != outputs_.end() && it->second == task) outputs_.erase(it);
}

}  // namespace task
