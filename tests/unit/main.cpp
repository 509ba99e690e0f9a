/*
 * Collects log records in one mutex-guarded list that tests can search, and runs the test binary.
 * The sink is installed before the tests start, and records pile up across tests until one clears
 * them.
 */
#include <gtest/gtest.h>

#include "tests/unit/log_capture.hpp"

namespace norvo::testing {
namespace {

std::mutex g_mutex;
std::vector<CapturedRecord> g_records;

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The target is copied into an owned string because the stored record outlives this call.
    g_records.push_back({record.level, std::string(record.target), record.text});
  }
};

}  // namespace

std::vector<CapturedRecord> captured_logs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // logging.
  return g_records;
}

void clear_captured_logs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.clear();
}

bool log_contains(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& r : g_records) {
    if (r.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool log_contains(log::Level level, const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& r : g_records) {
    if (r.level == level && r.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace norvo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  norvo::log::install_sink(std::make_unique<norvo::testing::CaptureSink>(),
                           norvo::log::Level::Debug);
  return RUN_ALL_TESTS();
}
