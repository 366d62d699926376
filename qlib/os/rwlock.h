// Reader/writer locks behind one interface, so a table can be built for one thread,
// for checked single-thread use, or for real sharing by choosing the lock object.
#pragma once

#include <cstdint>

#include "qlib/os/cs_wrapper.h"
#include "qlib/os/sync_event.h"

class rwlock {
 public:
  virtual ~rwlock() {}
  virtual void read_lock() = 0;
  virtual void read_unlock() = 0;
  virtual void write_lock() = 0;
  virtual void write_unlock() = 0;
};

// Both kinds of lock enter one critical section.
class rwlock_cs : public rwlock {
 public:
  void read_lock() override { cs_.enter(); }
  void read_unlock() override { cs_.leave(); }
  void write_lock() override { cs_.enter(); }
  void write_unlock() override { cs_.leave(); }

 private:
  cs_wrapper cs_;
};

// No locking: the first thread to lock becomes the owner for good, and any other
// thread that locks afterwards is a concurrency bug.
class rwlock_st : public rwlock {
 public:
  void read_lock() override { check_owner(); }
  void read_unlock() override {}
  void write_lock() override { check_owner(); }
  void write_unlock() override {}

 private:
  void check_owner();
  uint32_t owner_thread_ = 0;
};

// Shared readers, one recursive writer; a thread holding a read lock cannot upgrade.
class rwlock_mt : public rwlock {
 public:
  rwlock_mt();
  ~rwlock_mt() override;
  void read_lock() override;
  void read_unlock() override;
  void write_lock() override;
  void write_unlock() override;

 private:
  cs_wrapper cs_;
  [[maybe_unused]] uint32_t reserved_ = 0;
  sync_event writer_event_;
  int reader_count_ = 0;
  int writer_count_ = 0;
  int slot_ = 0;
};
