// Process generations: after fork() the child holds copies of the parent's objects (usbfs
// file descriptors, locks a parent thread may have held at the fork, handles of threads
// that exist only in the parent). Such copies must never act. Every child of a fork starts
// a new generation, and what belongs to one generation tells its copies apart by it.
#pragma once

#include <atomic>
#include <cstdint>

namespace norvo::usb {

// The generation of this process: 0 until the first fork, raised in each child.
std::uint64_t process_generation();

// One T for each process generation, made on first use in it and never destroyed (it may
// be used during static destruction). A forked child leaves the parent's to the parent: its
// locks may be held by a thread that does not exist in the child.
template <class T>
class PerProcess {
 public:
  T& get() {
    const std::uint64_t generation = process_generation();
    Slot* current = slot_.load(std::memory_order_acquire);
    while (current == nullptr || current->generation != generation) {
      auto* fresh = new Slot(generation);
      if (slot_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
        return fresh->value;
      }
      delete fresh;  // another thread was first; `current` is now its slot
    }
    return current->value;
  }

 private:
  struct Slot {
    explicit Slot(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    T value;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace norvo::usb
