/*
 * Keeps one process-wide sink and a level threshold, and passes records to that sink. Callers ask
 * enabled first and then emit, as NORVO_LOG does, since emit itself tests neither level nor
 * target.
 */
#include "usb/log.hpp"

#include <atomic>
#include <mutex>

namespace norvo::log {
namespace {

// The sink is set once and lives for the rest of the process, so readers need no lock.
std::atomic<Sink*> g_sink{nullptr};
// Zero lies below Error (1), so enabled refuses every level until a sink is installed.
std::atomic<std::uint8_t> g_max_level{0};
std::mutex g_install_mutex;

}  // namespace

bool install_sink(std::unique_ptr<Sink> sink, Level max_level) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
  // Ownership passes to the global pointer; the release store pairs with the acquire loads, so
  // readers see a fully built sink.
  g_sink.store(sink.release(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string text, const char* file,
          std::uint32_t line) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink->log(Record{level, target, std::move(text), file, line});
}

}  // namespace norvo::log
