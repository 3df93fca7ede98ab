#pragma once

// Test support: the largest block of memory the process asks for, on any thread, while a watch
// is on; through the sanitizers' allocation hooks, so only in the sanitizer builds (where every
// test build runs). A test that shows that the program never makes something large asks for it
// here rather than guessing from the process's size.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace nodetest
{
class AllocationWatch
{
 public:
  // False when the build has no allocation hooks.
  static bool Available()
  {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Installed once for the process: the hooks cannot be taken out again.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree) != 0;
    return installed;
#else
    return false;
#endif
  }

  AllocationWatch()
  {
    Largest().store(0);
    Watching().store(true);
  }
  ~AllocationWatch() { Watching().store(false); }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // The largest block asked for since the watch began.
  std::size_t LargestBlockBytes() const { return Largest().load(); }

 private:
  static std::atomic<bool>& Watching()
  {
    static std::atomic<bool> watching{false};
    return watching;
  }
  static std::atomic<std::size_t>& Largest()
  {
    static std::atomic<std::size_t> largest{0};
    return largest;
  }
  // Inside the allocator: atomics only.
  static void OnAllocation(const volatile void*, std::size_t bytes)
  {
    if (!Watching().load(std::memory_order_relaxed)) return;
    std::size_t seen = Largest().load(std::memory_order_relaxed);
    while (bytes > seen && !Largest().compare_exchange_weak(seen, bytes)) {
    }
  }
  static void OnFree(const volatile void*) {}
};
}  // namespace nodetest
