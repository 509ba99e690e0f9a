// The kernel tests' entry: GoogleTest with a capturing log sink, or, started with
// --hold-adapter SERIAL, the second process that holds an adapter for the in-use tests.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "tests/kernel/gadget_client.hpp"
#include "tests/kernel/log_capture.hpp"

namespace norvo::kernel {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;  // guarded by g_mutex

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({record.level, std::string(record.target), record.text});
  }
};

}  // namespace

std::vector<LogLine> captured_logs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void clear_captured_logs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

std::optional<LogLine> find_log(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& line : g_lines) {
    if (line.text.find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

}  // namespace norvo::kernel

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold-adapter") == 0) {
    return norvo::kernel::hold_adapter_main(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  norvo::log::install_sink(std::make_unique<norvo::kernel::CaptureSink>(),
                           norvo::log::Level::Debug);
  return RUN_ALL_TESTS();
}
