#include "usb/process_generation.hpp"

#include <pthread.h>

namespace norvo::usb {
namespace {

// Lock-free, so the child handler may raise it: right after fork() only async-signal-safe
// work is sure to succeed.
std::atomic<std::uint64_t> g_generation{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void raise_generation_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any object of ours exists.
[[maybe_unused]] const bool g_registered =
    pthread_atfork(nullptr, nullptr, &raise_generation_in_child) == 0;

}  // namespace

std::uint64_t process_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace norvo::usb
