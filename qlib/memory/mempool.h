// The concrete linear pools: mempool over a range given to it, and the split pool that
// pairs a CPU pool with a GPU pool. Allocation, marks and restores follow q_mempool_base.
#pragma once

#include "qlib/memory/q_allocator.h"

// A linear pool with no storage of its own; give it a range with init or
// init_from_allocator before use.
class mempool : public q_mempool_base {
 public:
  using q_mempool_base::q_mempool_base;
  bool private_is_ready() override { return true; }
};

// A CPU pool with an attachable GPU pool. Allocation, extension, marks and restores act
// on the CPU part; GPU memory is taken from private_get_gpu_pool(). The embedded pool is
// the one callers usually attach and then init.
template <class cpu_pool_type, class gpu_pool_type>
class split_mempool_template : public cpu_pool_type {
 public:
  split_mempool_template() : gpu_pool_(nullptr) {}

  bool private_is_split() override { return true; }

  // Clears the CPU part, then the attached GPU pool when the first clear succeeded.
  bool private_clear(const char* file, int line) override {
    if (!cpu_pool_type::private_clear(file, line)) return false;
    if (!gpu_pool_) return true;
    return gpu_pool_->private_clear(file, line);
  }

  void private_take_ownership() override {
    cpu_pool_type::private_take_ownership();
    if (gpu_pool_) gpu_pool_->private_take_ownership();
  }

  // Attaches (or replaces) the GPU pool; no checks.
  void private_attach_gpu_pool(q_allocator* gpu_pool) override { gpu_pool_ = gpu_pool; }

  q_allocator* private_get_gpu_pool() override { return gpu_pool_; }

  // Room for both parts at once; a zero GPU size asks nothing of the GPU pool.
  bool private_can_alloc_split(size_t cpu_size, size_t gpu_size, size_t cpu_alignment,
                               size_t gpu_alignment) override {
    if (!this->private_can_alloc(cpu_size, cpu_alignment)) return false;
    if (gpu_size == 0) return true;
    return gpu_pool_ && gpu_pool_->private_can_alloc(gpu_size, gpu_alignment);
  }

  gpu_pool_type& own_gpu_pool() { return own_gpu_pool_; }

 private:
  q_allocator* gpu_pool_;
  gpu_pool_type own_gpu_pool_;
};

typedef split_mempool_template<mempool, mempool> split_mempool;
