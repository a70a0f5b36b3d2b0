#include "task/output_claims.h"

#include "task/errors.h"

namespace task {

bool OutputClaims::AddSource(const std::string& canonical,
                             const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  return sources_.emplace(canonical, task).first->second == task;
}

void OutputClaims::RemoveSource(const std::string& canonical,
                                const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sources_.find(canonical);
  if (it != sources_.end() && it->second == task) sources_.erase(it);
}

const TaskImage* OutputClaims::SourceAt(const std::string& canonical) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sources_.find(canonical);
  return it == sources_.end() ? nullptr : it->second;
}

base::MaybeError OutputClaims::Claim(const std::string& canonical,
                                     const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = sources_.find(canonical);
      it != sources_.end() && it->second != task) {
    return ErrorOutputIsSource();
  }
  auto [it, added] = outputs_.emplace(canonical, task);
  if (!added && it->second != task) return ErrorOutputPathTaken();
  return std::nullopt;
}

void OutputClaims::Release(const std::string& canonical,
                           const TaskImage* task) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = outputs_.find(canonical);
  if (it != outputs_.end() && it->second == task) outputs_.erase(it);
}

}  // namespace task
