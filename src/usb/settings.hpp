// Verified writes of adapter settings, the transmit-result format, and the wait for the
// adapter to persist its settings. A write counts as done only once the setting has been
// read back and compared; a mismatch is logged at error level and returned as an error.
// Everything runs on the caller's thread and holds no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "usb/device.hpp"
#include "usb/error.hpp"
#include "usb/host.hpp"
#include "usb/queries.hpp"

namespace norvo::usb {

// The record format of the transmit-result endpoint.
enum class TxResultFormat : std::uint32_t {
  LegacyEcho = 0,       // 10-byte echo records
  ExplicitResults = 1,  // 12-byte result records
};

// The TxResultMode reply: the format, the firmware TX generation (renewed whenever the
// adapter's transmit queue is flushed) and a third word passed on uninterpreted.
struct TxResultModeState {
  TxResultFormat format = TxResultFormat::LegacyEcho;
  std::uint32_t generation = 0;
  std::uint32_t reserved = 0;

  friend bool operator==(const TxResultModeState&, const TxResultModeState&) = default;
};

// The adapter's settings-persistence status (the SettingsStatus reply).
enum class SettingsSaveStatus : std::uint32_t {
  Idle = 0,
  Pending = 1,
  Saved = 2,
  Unchanged = 3,
  Invalid = 4,
  FlashError = 5,
  VerifyError = 6,
  Stuck = 7,
};

// "Idle", "FlashError", ...
const char* debug_name(SettingsSaveStatus status);

// Bus on (1) or off (0), verified against the state read back: stopped means state 4 or 5,
// anything else (bus-off included) counts as on.
Result<void> write_bus_state(const NorvoDevice& device, bool on);
// The 32-byte timing, verified by its bit rate only.
Result<void> write_bit_timing(const NorvoDevice& device, const BitTiming& timing);
// The termination switch, verified against the word read back.
Result<void> write_termination(const NorvoDevice& device, bool enabled);
// At most 15 bytes of A-Z, a-z, 0-9, '-', '_', sent zero-padded to 16 bytes; no read-back.
Result<void> write_device_name(const NorvoDevice& device, std::string_view name);

// NotSupported without the TX_RESULTS feature; nothing else is sent then.
Result<TxResultModeState> read_tx_result_mode(const NorvoDevice& device);
// Needs the bus exactly stopped (state 4); returns the state read back after the write.
Result<TxResultModeState> write_tx_result_mode(const NorvoDevice& device, std::uint32_t format);

// Waits up to `limit`, counted from the call, until the adapter reports its settings
// Saved or Unchanged. The bus must be stopped. `interrupt` is asked before every request and
// while each one waits; once it asks, the wait ends with `NotOpen`, so that a device being
// closed (or a caller being interrupted) is let go within one slice.
Result<SettingsSaveStatus> wait_settings_persisted(const NorvoDevice& device, Duration limit,
                                                   const WaitInterrupt& interrupt = {});
// The polling loop of the wait: SettingsStatus every 50 ms until a final status or until
// `limit`, counted from its own start, has passed (`Timeout`).
Result<SettingsSaveStatus> poll_settings_status(const NorvoDevice& device, Duration limit,
                                                const WaitInterrupt& interrupt = {});

}  // namespace norvo::usb
