// Storage for a process-wide object that is built late and destroyed early: a pool made at
// start-up or set-up joins the allocator registry only once the library is up, and leaves
// it at its own stop rather than at process exit.
#pragma once

#include <new>

template <class T>
class late_object {
 public:
  late_object() = default;
  late_object(const late_object&) = delete;
  late_object& operator=(const late_object&) = delete;

  // Builds the object from args, destroying an earlier one first; the object.
  template <class... Args>
  T* make(Args... args) {
    destroy();
    object_ = new (storage_) T(args...);
    return object_;
  }

  // Destroys the object when one is built.
  void destroy() {
    if (object_) object_->~T();
    object_ = nullptr;
  }

  // The object, or null while none is built.
  T* get() const { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_ = nullptr;
};
