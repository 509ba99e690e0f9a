// A log sink that keeps every record, installed for the whole test binary by main.cpp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "usb/log.hpp"

namespace norvo::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string text;
};

// Records since the last clear, oldest first.
std::vector<CapturedRecord> captured_logs();
void clear_captured_logs();
// True when some record's text contains `needle` (and, when given, has this level).
bool log_contains(const std::string& needle);
bool log_contains(log::Level level, const std::string& needle);

}  // namespace norvo::testing
