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

TaskImagePtr ImageQueue::PopLocked() {
  if (list_.empty()) return nullptr;
  TaskImagePtr ti = std::move(list_.front());
  list_.pop_front();
  where_.erase(ti.get());
  return ti;
}

TaskImagePtr ImageQueue::Pop() {
  std::lock_guard<std::mutex> l(mu_);
  return PopLocked();
}

void ImageQueue::Remove(const TaskImagePtr& ti) {
  if (!ti) return;
  std::lock_guard<std::mutex> l(mu_);
  if (auto o = out_.find(ti.get()); o != out_.end()) {
    o->second.wantedFrom = lastTicket_ + 1;
    o->second.wanted = 0;
  }
  auto it = where_.find(ti.get());
  if (it == where_.end()) return;
  list_.erase(it->second);
  where_.erase(it);
}

ImageQueue::Handout ImageQueue::WaitTake() {
  std::unique_lock<std::mutex> l(mu_);
  nonEmpty_.wait(l, [this] { return closed_ || !list_.empty(); });
  if (closed_) return {};
  Handout h{PopLocked(), ++lastTicket_};
  Out& o = out_[h.task.get()];
  ++o.count;
  ++o.wanted;
  return h;
}

bool ImageQueue::CheckIn(const Handout& h) {
  if (!h.task) return false;
  std::lock_guard<std::mutex> l(mu_);
  auto o = out_.find(h.task.get());
  if (o == out_.end()) return false;
  const bool wanted = h.ticket >= o->second.wantedFrom;
  if (wanted) --o->second.wanted;
  if (--o->second.count == 0) out_.erase(o);
  return wanted;
}

bool ImageQueue::StillWanted(const Handout& h) {
  if (!h.task) return false;
  std::lock_guard<std::mutex> l(mu_);
  auto o = out_.find(h.task.get());
  return o != out_.end() && h.ticket >= o->second.wantedFrom;
}

int ImageQueue::HandedOut(const TaskImagePtr& ti) {
  if (!ti) return 0;
  std::lock_guard<std::mutex> l(mu_);
  auto o = out_.find(ti.get());
  return o == out_.end() ? 0 : o->second.wanted;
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
  return PopLocked();
}

void ImageQueue::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  nonEmpty_.notify_all();
}

}  // namespace task
