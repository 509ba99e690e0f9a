// Log records of the transport and the process-wide sink that receives them.
// The Python module installs a sink that forwards records to Python's logging; records
// above the maximum level (trace, once a sink is installed) are never built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvo::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kDeviceTarget = "norvo_usb::device";
inline constexpr std::string_view kChannelTarget = "norvo_usb::channel";
inline constexpr std::string_view kTxSessionTarget = "norvo_usb::tx_session";
// Records of the USB host-access layer itself.
inline constexpr std::string_view kHostTarget = "norvo_usb::host";

struct Record {
  Level level;
  std::string_view target;
  std::string text;
  const char* file;    // may be null
  std::uint32_t line;  // 0 when absent
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-check; may answer true when unsure. Must not block.
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process-wide sink and sets the maximum level, unless a sink is installed
// already; then the given sink is discarded and false returned.
bool install_sink(std::unique_ptr<Sink> sink, Level max_level);

// True when a record of this level and target would reach a sink.
bool enabled(Level level, std::string_view target);

// Hands one record to the sink (no check of `enabled`).
void emit(Level level, std::string_view target, std::string text, const char* file,
          std::uint32_t line);

}  // namespace norvo::log

// Formats and emits only when someone listens.
#define NORVO_LOG(level, target, ...)                                                        \
  do {                                                                                       \
    if (::norvo::log::enabled((level), (target))) {                                          \
      ::norvo::log::emit((level), (target), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    }                                                                                        \
  } while (0)
