// A critical section: a recursive lock the owning thread may enter again.
#pragma once

#include <atomic>

struct os_mutex;
class q_allocator;

class cs_wrapper {
 public:
  explicit cs_wrapper(q_allocator* allocator = nullptr);
  ~cs_wrapper();
  cs_wrapper(const cs_wrapper&) = delete;
  cs_wrapper& operator=(const cs_wrapper&) = delete;

  void enter();
  void leave();

 private:
  os_mutex* mutex_;
  [[maybe_unused]] q_allocator* allocator_;  // kept for the owner's bookkeeping, not used
};

// Creates the lock behind slot on first use; two racing threads keep exactly one.
// Such locks live until the process ends.
cs_wrapper* cs_wrapper_create_once(std::atomic<cs_wrapper*>& slot);

// Holds a critical section for a scope.
class cs_scope {
 public:
  explicit cs_scope(cs_wrapper* cs) : cs_(cs) { cs_->enter(); }
  ~cs_scope() { cs_->leave(); }
  cs_scope(const cs_scope&) = delete;
  cs_scope& operator=(const cs_scope&) = delete;

 private:
  cs_wrapper* cs_;
};
