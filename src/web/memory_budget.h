// Accounting of the memory that connections hold for requests they are
// still reading or serving: the read buffer, the parsed head, the request
// body, and what a call decodes from the body and works with (CallContext's
// Charge).
//
// MemoryBudget is one process-wide cap shared by all connections. Each
// connection has a ConnectionCharge that lets it hold `allowance` bytes
// without asking the budget (so small requests never meet the cap) and
// charges everything above it. BudgetAllocator charges a connection for the
// blocks it allocates, so a read buffer that would outgrow what the budget
// grants fails to grow (std::length_error, which Beast's read reports as
// http::error::buffer_overflow) instead of growing without bound.
//
// Thread safety: MemoryBudget may be used from any thread. A
// ConnectionCharge and the allocators bound to it belong to one connection
// thread.
#ifndef WEB_MEMORY_BUDGET_H_
#define WEB_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace web {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `n` bytes if that keeps the total within the capacity.
  bool TryAcquire(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n,
                                          std::memory_order_relaxed));
    return true;
  }
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t capacity() const { return capacity_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t available() const {
    const size_t u = used();
    return u < capacity_ ? capacity_ - u : 0;
  }

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
};

// What one connection holds, and the part of it charged to the budget.
// Releases its charge when destroyed.
class ConnectionCharge {
 public:
  ConnectionCharge(MemoryBudget& budget, size_t allowance)
      : budget_(budget), allowance_(allowance) {}
  // Touches the budget only when something is still charged, so a
  // connection that dropped everything first may outlive its listener's
  // bookkeeping by the few instructions its destructor takes.
  ~ConnectionCharge() {
    if (charged_ > 0) budget_.Release(charged_);
  }
  ConnectionCharge(const ConnectionCharge&) = delete;
  ConnectionCharge& operator=(const ConnectionCharge&) = delete;

  // Holds `n` more bytes; false (and nothing held) when the budget cannot
  // grant the part above the allowance. Sets refused().
  bool Hold(size_t n) {
    const size_t held = held_ + n;
    const size_t want = held > allowance_ ? held - allowance_ : 0;
    if (want > charged_ && !budget_.TryAcquire(want - charged_)) {
      refused_ = true;
      return false;
    }
    if (want > charged_) charged_ = want;
    held_ = held;
    return true;
  }
  // True when `n` more bytes could be held now; takes nothing (another
  // connection may take the room first). Sets refused() when not.
  bool CouldHold(size_t n) {
    const size_t free_allowance = held_ < allowance_ ? allowance_ - held_ : 0;
    if (n <= free_allowance || n - free_allowance <= budget_.available()) {
      return true;
    }
    refused_ = true;
    return false;
  }

  void Drop(size_t n) {
    held_ -= n;
    const size_t want = held_ > allowance_ ? held_ - allowance_ : 0;
    if (want < charged_) {
      budget_.Release(charged_ - want);
      charged_ = want;
    }
  }

  // True once a Hold was refused; cleared by ClearRefused.
  bool refused() const { return refused_; }
  void ClearRefused() { refused_ = false; }
  size_t held() const { return held_; }

 private:
  MemoryBudget& budget_;
  const size_t allowance_;
  size_t held_ = 0;
  size_t charged_ = 0;
  bool refused_ = false;
};

// An allocator that holds what it allocates on a ConnectionCharge.
template <typename T>
class BudgetAllocator {
 public:
  using value_type = T;

  explicit BudgetAllocator(ConnectionCharge& charge) : charge_(&charge) {}
  template <typename U>
  BudgetAllocator(const BudgetAllocator<U>& other)  // NOLINT: rebinding
      : charge_(other.charge()) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T) ||
        !charge_->Hold(n * sizeof(T))) {
      throw std::length_error("request memory budget exhausted");
    }
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      charge_->Drop(n * sizeof(T));
      throw;
    }
  }
  void deallocate(T* p, size_t n) {
    std::allocator<T>().deallocate(p, n);
    charge_->Drop(n * sizeof(T));
  }

  ConnectionCharge* charge() const { return charge_; }
  friend bool operator==(const BudgetAllocator& a, const BudgetAllocator& b) {
    return a.charge_ == b.charge_;
  }

 private:
  ConnectionCharge* charge_;
};

}  // namespace web

#endif  // WEB_MEMORY_BUDGET_H_
