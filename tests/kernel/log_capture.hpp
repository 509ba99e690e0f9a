// The kernel tests' log sink: keeps every record of the transport and the host layer, so
// tests can assert the texts that a failure logs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "usb/log.hpp"

namespace norvo::kernel {

struct LogLine {
  log::Level level;
  std::string target;
  std::string text;
};

std::vector<LogLine> captured_logs();
void clear_captured_logs();
// The first record whose text contains `needle`, if any.
std::optional<LogLine> find_log(const std::string& needle);

}  // namespace norvo::kernel
