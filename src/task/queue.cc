#include "task/queue.h"

namespace task {

std::shared_ptr<ImageQueue> NewImageQueue() {
  return std::make_shared<ImageQueue>();
}

void ImageQueue::Append(const TaskImagePtr& ti) {
  if (!ti) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (where_.count(ti.get()) != 0) return;
    list_.push_back(ti);
    where_.emplace(ti.get(), std::prev(list_.end()));
  }
  nonEmpty_.notify_one();
}

TaskImagePtr ImageQueue::popLocked() {
  if (list_.empty()) return nullptr;
  TaskImagePtr ti = std::move(list_.front());
  list_.pop_front();
  where_.erase(ti.get());
  return ti;
}

TaskImagePtr ImageQueue::Pop() {
  std::lock_guard<std::mutex> l(mu_);
  return popLocked();
}

void ImageQueue::Remove(const TaskImagePtr& ti) {
  if (!ti) return;
  std::lock_guard<std::mutex> l(mu_);
  auto it = where_.find(ti.get());
  if (it == where_.end()) return;
  list_.erase(it->second);
  where_.erase(it);
}

int ImageQueue::IndexOf(const TaskImagePtr& ti) {
  std::lock_guard<std::mutex> l(mu_);
  return indexOf(ti);
}

int ImageQueue::indexOf(const TaskImagePtr& ti) const {
  if (!ti || where_.count(ti.get()) == 0) return -1;
  int i = 0;
  for (const TaskImagePtr& t : list_) {
    if (t.get() == ti.get()) return i;
    ++i;
  }
  return -1;
}

int ImageQueue::Length() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(list_.size());
}

TaskImagePtr ImageQueue::WaitPop() {
  std::unique_lock<std::mutex> l(mu_);
  nonEmpty_.wait(l, [this] { return closed_ || !list_.empty(); });
  if (closed_) return nullptr;
  return popLocked();
}

void ImageQueue::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  nonEmpty_.notify_all();
}

}  // namespace task
