/*
 * Every setting travels as a control request built here, and all but the device name are followed
 * by a second request whose reply is compared with what was asked for. The transmit-result format
 * adds two gates in front of its write: the advertised feature, then the bus state. The wait for
 * persistence first confirms that the bus is stopped and then hands whatever is left of its time
 * to the polling loop, so both stages share one budget. Nothing is remembered between calls; the
 * interrupt watch lives for one wait or one polling loop.
 */
#include "usb/settings.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "usb/control.hpp"
#include "usb/log.hpp"

namespace norvo::usb {
namespace {

using Clock = std::chrono::steady_clock;

// One byte less than the field, so the name sent always ends in at least one zero byte.
constexpr std::size_t kDeviceNameMaxBytes = 15;
constexpr std::size_t kDeviceNameFieldSize = 16;
constexpr std::uint16_t kTxResultModeSize = 12;
constexpr std::uint16_t kBusStatusSize = 20;
constexpr std::uint16_t kSettingsStatusSize = 4;
constexpr std::uint32_t kSettingsStatusMax = 7;
constexpr std::chrono::milliseconds kSettingsPollInterval{50};

// The verification records carry no source location.
template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  // The level is tested before formatting, so a disabled log costs no string building.
  if (log::enabled(log::Level::Error, log::kDeviceTarget)) {
    log::emit(log::Level::Error, log::kDeviceTarget,
              fmt::format(format, std::forward<Args>(args)...), nullptr, 0);
  }
}

// Zero or negative once the limit has passed (a limit of 100 ms after 130 ms gives -30 ms), so
// callers must test for `<= zero` before using the result as a timeout.
Duration time_left(Clock::time_point start, Duration limit) {
  return limit - std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// A failed capability read is returned as its own error; NotSupported is kept for an adapter that
// answered without the feature.
Result<void> require_tx_results(const NorvoDevice& device) {
  auto caps = read_capabilities(device);
  if (!caps) return std::move(caps).error();
  if (!caps->has_feature(feature::kTxResults)) {
    return DeviceError::NotSupported("TX_RESULTS not advertised");
  }
  return {};
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Remembers whether the interrupt has asked, so a request it cut is told apart from one
// that timed out on its own.
class InterruptWatch {
 public:
  // Only a reference is kept, so the interrupt has to outlive the watch.
  explicit InterruptWatch(const WaitInterrupt& interrupt) : interrupt_(interrupt) {}
  bool asked() {
    // The answer latches: after the first yes the interrupt is not called again, and the watch
    // stays asked even if the interrupt would later say no.
    if (!asked_) asked_ = interrupt_requested(interrupt_);
    return asked_;
  }
  // Looks at the latch without asking anew, so a request that was given up on the interrupt's
  // account can be recognised after it has returned.
  bool asked_before() const { return asked_; }
  // The interrupt for one request: it keeps asking the watched one until that asks once.
  WaitInterrupt for_request() {
    // With no interrupt set, the request gets an empty one too, not a callback that would call
    // nothing.
    if (!interrupt_) return {};
    // The callback points at this watch, which must therefore stay in place until the request has
    // returned.
    return [this] { return asked(); };
  }

 private:
  const WaitInterrupt& interrupt_;
  bool asked_ = false;
};

}  // namespace

const char* debug_name(SettingsSaveStatus status) {
  switch (status) {
    case SettingsSaveStatus::Idle:
      return "Idle";
    case SettingsSaveStatus::Pending:
      return "Pending";
    case SettingsSaveStatus::Saved:
      return "Saved";
    case SettingsSaveStatus::Unchanged:
      return "Unchanged";
    case SettingsSaveStatus::Invalid:
      return "Invalid";
    case SettingsSaveStatus::FlashError:
      return "FlashError";
    case SettingsSaveStatus::VerifyError:
      return "VerifyError";
    case SettingsSaveStatus::Stuck:
      return "Stuck";
  }
  // Reached only by a value outside the enumerators; the polling loop rejects such words before it
  // casts them.
  return "Unknown";
}

Result<void> write_bus_state(const NorvoDevice& device, bool on) {
  const auto data = le32_bytes(on ? 1 : 0);
  if (auto sent = control_out(device, VendorRequest::Bus, 0, data); !sent) return sent;
  // From here on an error does not mean that the bus kept its old state, because the switch
  // request has already gone out.
  auto status = read_bus_state(device);
  if (!status) return std::move(status).error();
  const std::uint32_t state = status->state;
  // Only stopped (4) and sleeping (5) are off; any other word, however odd, counts as on,
  // so a garbled state never passes as a completed switch-off.
  const bool stopped = state == bus_state::kStopped || state == bus_state::kSleeping;
  // Asking for ON and reading back 4 fails here; asking for OFF and reading back 3 fails in the
  // next check.
  if (on && stopped) {
    log_error(
        "Bus state verification failed! Requested ON, but device is STOPPED/SLEEPING "
        "(State {})",
        state);
    return DeviceError::Hardware(
        fmt::format("Bus state verification failed: Requested ON, Actual State {}", state));
  }
  if (!on && !stopped) {
    log_error("Bus state verification failed! Requested OFF, but device is ACTIVE (State {})",
              state);
    return DeviceError::Hardware(
        fmt::format("Bus state verification failed: Requested OFF, Actual State {}", state));
  }
  return {};
}

Result<void> write_bit_timing(const NorvoDevice& device, const BitTiming& timing) {
  const auto data = encode_bit_timing(timing);
  if (auto sent = control_out(device, VendorRequest::CanBittiming, 0, data); !sent) return sent;
  auto actual = read_bit_timing(device);
  if (!actual) return std::move(actual).error();
  // The adapter may round the descriptive values; the bit rate is what must hold.
  if (actual->bitrate != timing.bitrate) {
    log_error("Bittiming verification failed! Requested bitrate: {}, Actual: {}", timing.bitrate,
              actual->bitrate);
    return DeviceError::Hardware(
        fmt::format("Bittiming verification failed: Requested bitrate {}, Actual {}",
                    timing.bitrate, actual->bitrate));
  }
  return {};
}

Result<void> write_termination(const NorvoDevice& device, bool enabled) {
  const auto data = le32_bytes(enabled ? 1 : 0);
  if (auto sent = control_out(device, VendorRequest::TerminationState, 0, data); !sent) {
    return sent;
  }
  auto reply = control_in(device, VendorRequest::TerminationState, 0, 4, kControlTimeout);
  if (!reply) return std::move(reply).error();
  std::uint32_t word = 0;
  // The bytes are joined lowest first, and a reply shorter than four bytes leaves the high bytes
  // zero: a lone byte 1 gives the word 1.
  for (std::size_t i = 0; i < reply->size(); ++i) {
    word |= static_cast<std::uint32_t>((*reply)[i]) << (8 * i);
  }
  // Any nonzero word means enabled, so the comparison is between two booleans and not with the 1
  // that was sent.
  const bool actual = word != 0;
  if (actual != enabled) {
    log_error("Termination verification failed! Requested: {}, Actual: {}", bool_text(enabled),
              bool_text(actual));
    return DeviceError::Hardware(
        fmt::format("Termination verification failed: Requested {}, Actual {}", bool_text(enabled),
                    bool_text(actual)));
  }
  return {};
}

Result<void> write_device_name(const NorvoDevice& device, std::string_view name) {
  // This bound also protects the copy into the fixed 16-byte array below.
  if (name.size() > kDeviceNameMaxBytes) {
    return DeviceError::InvalidParameter(
        fmt::format("Device name too long (max {} chars)", kDeviceNameMaxBytes));
  }
  const bool allowed = std::all_of(name.begin(), name.end(), [](char ch) {
    // The ranges are spelled out so that the result does not depend on the locale; bytes of 0x80
    // and above, as in UTF-8 text, are refused. An empty name passes.
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!allowed) {
    return DeviceError::InvalidParameter(
        "Device name can only contain alphanumeric characters, underscore, and hyphen");
  }
  // The array starts zeroed, which supplies the padding: "can-1" fills 5 bytes and leaves 11
  // zeros.
  std::array<std::uint8_t, kDeviceNameFieldSize> data{};
  std::copy(name.begin(), name.end(), data.begin());
  return control_out(device, VendorRequest::DeviceName, 0, data);
}

Result<TxResultModeState> read_tx_result_mode(const NorvoDevice& device) {
  if (auto supported = require_tx_results(device); !supported) {
    return std::move(supported).error();
  }
  auto reply =
      control_in(device, VendorRequest::TxResultMode, 0, kTxResultModeSize, kControlTimeout);
  if (!reply) return std::move(reply).error();
  // The three words are read at offsets 0, 4 and 8, so the length must be settled before any of
  // them is touched.
  if (reply->size() != kTxResultModeSize) {
    return DeviceError::Communication(
        fmt::format("expected {} bytes, received {}", kTxResultModeSize, reply->size()));
  }
  const std::uint32_t format = le32(*reply, 0);
  // Checked before the cast, so the enum never holds a value without a name: 0 and 1 pass, 2 is an
  // error.
  if (format > static_cast<std::uint32_t>(TxResultFormat::ExplicitResults)) {
    return DeviceError::Communication(fmt::format("unknown TX result mode {}", format));
  }
  return TxResultModeState{static_cast<TxResultFormat>(format), le32(*reply, 4), le32(*reply, 8)};
}

// The format is sent unchecked, yet only 0 and 1 can succeed: with 2, an adapter that keeps its
// old format fails the comparison, and one that reports 2 is refused by read_tx_result_mode.
Result<TxResultModeState> write_tx_result_mode(const NorvoDevice& device, std::uint32_t format) {
  if (auto supported = require_tx_results(device); !supported) {
    return std::move(supported).error();
  }
  auto status = read_bus_state(device);
  if (!status) return std::move(status).error();
  // Sleeping is not enough: the firmware switches formats only on a stopped controller.
  if (status->state != bus_state::kStopped) {
    return DeviceError::InvalidParameter(
        "TX result mode requires STOPPED (bus OFF), not bus-off error state");
  }
  const auto data = le32_bytes(format);
  if (auto sent = control_out(device, VendorRequest::TxResultMode, 0, data); !sent) {
    return std::move(sent).error();
  }
  // The state returned comes from this read, so its generation is the one in force after the
  // write.
  auto readback = read_tx_result_mode(device);
  if (!readback) return readback;
  if (static_cast<std::uint32_t>(readback->format) != format) {
    return DeviceError::Communication("TX result format readback mismatch");
  }
  return readback;
}

Result<SettingsSaveStatus> wait_settings_persisted(const NorvoDevice& device, Duration limit,
                                                   const WaitInterrupt& interrupt) {
  const auto start = Clock::now();
  Duration left = time_left(start, limit);
  // A limit of zero or less ends here, before anything is sent.
  if (left <= Duration::zero()) return DeviceError::Timeout();
  InterruptWatch watch(interrupt);
  if (watch.asked()) return DeviceError::NotOpen();
  // The request is made directly and not through read_bus_state, so that the remaining time and
  // the interrupt apply to it.
  auto reply = control_in(device, VendorRequest::Bus, 0, kBusStatusSize, left, watch.for_request());
  // Tested before the reply: once the interrupt has asked, the wait ends with NotOpen whether the
  // request was cut short or still succeeded.
  if (watch.asked_before()) return DeviceError::NotOpen();
  if (!reply) return std::move(reply).error();
  if (reply->size() != kBusStatusSize) {
    return DeviceError::Communication("invalid bus state length");
  }
  // Only the first of the five words matters here, and sleeping (5) is refused along with the
  // running states.
  if (le32(*reply, 0) != bus_state::kStopped) {
    return DeviceError::InvalidParameter("settings save requires STOPPED");
  }
  left = time_left(start, limit);
  if (left <= Duration::zero()) return DeviceError::Timeout();
  // With a limit of 500 ms and 120 ms spent on the bus check, the loop gets 380 ms and starts its
  // own clock.
  return poll_settings_status(device, left, interrupt);
}

Result<SettingsSaveStatus> poll_settings_status(const NorvoDevice& device, Duration limit,
                                                const WaitInterrupt& interrupt) {
  const auto start = Clock::now();
  InterruptWatch watch(interrupt);
  for (;;) {
    Duration left = time_left(start, limit);
    if (left <= Duration::zero()) return DeviceError::Timeout();
    if (watch.asked()) return DeviceError::NotOpen();
    // One request may take the control timeout at most, or less near the end. A request that
    // fails, by its own timeout too, ends the wait; it is not repeated.
    auto reply = control_in(device, VendorRequest::SettingsStatus, 0, kSettingsStatusSize,
                            std::min<Duration>(left, kControlTimeout), watch.for_request());
    if (watch.asked_before()) return DeviceError::NotOpen();
    if (!reply) {
      // Firmware from before settings persistence has no such request and stalls it.
      if (reply.error().is_usb(UsbErrorKind::Stall)) {
        return DeviceError::NotSupported(
            "settings persistence status unavailable on legacy firmware");
      }
      return std::move(reply).error();
    }
    if (reply->size() != kSettingsStatusSize) {
      return DeviceError::Communication(
          fmt::format("expected {} bytes, received {}", kSettingsStatusSize, reply->size()));
    }
    const std::uint32_t value = le32(*reply, 0);
    // Keeps the cast within the enumerators, so the switch below covers every value that reaches
    // it.
    if (value > kSettingsStatusMax) {
      return DeviceError::Communication(fmt::format("unknown settings status {}", value));
    }
    const auto status = static_cast<SettingsSaveStatus>(value);
    switch (status) {
      case SettingsSaveStatus::Saved:
      case SettingsSaveStatus::Unchanged:
        return status;
      case SettingsSaveStatus::Invalid:
      case SettingsSaveStatus::FlashError:
      case SettingsSaveStatus::VerifyError:
      case SettingsSaveStatus::Stuck:
        return DeviceError::Hardware(
            fmt::format("settings persistence failed: {}", debug_name(status)));
      // Idle is no final answer: an adapter that stays idle is polled until the limit and ends in
      // Timeout.
      case SettingsSaveStatus::Idle:
      case SettingsSaveStatus::Pending:
        break;
    }
    // Measured again because the request has used up time. With 20 ms left the pause is 20 ms, and
    // the next pass then returns Timeout without another request. The interrupt is not asked
    // during the pause, so it can go unnoticed for up to 50 ms.
    left = time_left(start, limit);
    if (left <= Duration::zero()) return DeviceError::Timeout();
    // sleep_for resumes after a signal interrupts it, so the pause is never cut short.
    std::this_thread::sleep_for(std::min<Duration>(left, kSettingsPollInterval));
  }
}

}  // namespace norvo::usb
