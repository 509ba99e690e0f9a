// The firmware model of one simulated NORVO adapter.
//
// It consumes what a host sends (setup packets with their OUT data, bulk OUT payloads)
// and produces what the adapter answers (control replies of any length, or a stall) and
// the chunks it queues for the bulk IN endpoints 0x81 (receive records) and 0x83
// (transmit results). It knows nothing of the in-process host plumbing of sim_host: the
// gadget program of the real-kernel rig serves this very model, so only plain standard
// types appear here.
//
// Thread-safety: none of its own. Its owner (the simulated adapter, or the gadget
// program) serialises every call, the reads of `state()` included.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvo::sim {

// Vendor request codes (bRequest) as the firmware knows them.
namespace request {
inline constexpr std::uint8_t kGetDeviceInfo = 0;
inline constexpr std::uint8_t kGetDeviceCapabilities = 1;
inline constexpr std::uint8_t kGetBtConst = 2;
inline constexpr std::uint8_t kGetBerr = 3;
inline constexpr std::uint8_t kGetLastError = 4;
inline constexpr std::uint8_t kGetTemperatures = 5;
inline constexpr std::uint8_t kCanBittiming = 20;
inline constexpr std::uint8_t kBus = 21;
inline constexpr std::uint8_t kMode = 22;
inline constexpr std::uint8_t kTerminationState = 23;
inline constexpr std::uint8_t kLedMode = 24;
inline constexpr std::uint8_t kDeviceName = 25;
inline constexpr std::uint8_t kChannel = 26;
inline constexpr std::uint8_t kTxResultMode = 27;
inline constexpr std::uint8_t kSettingsStatus = 30;
inline constexpr std::uint8_t kSetInterfaceName = 40;
inline constexpr std::uint8_t kResetCan = 60;
inline constexpr std::uint8_t kIdentify = 61;
inline constexpr std::uint8_t kResetTimestamp = 62;
inline constexpr std::uint8_t kFlushTxQueue = 63;
inline constexpr std::uint8_t kResetDevice = 64;
inline constexpr std::uint8_t kResetToBootloader = 65;
inline constexpr std::uint8_t kCancelTx = 66;
}  // namespace request

inline constexpr std::uint8_t kVendorInRequestType = 0xC1;
inline constexpr std::uint8_t kVendorOutRequestType = 0x41;

// Endpoint addresses of the adapter's bulk endpoints.
inline constexpr std::uint8_t kRxEndpoint = 0x81;
inline constexpr std::uint8_t kTxOutEndpoint = 0x02;
inline constexpr std::uint8_t kTxResultEndpoint = 0x83;

// Feature bits of `features_supported`.
namespace feature {
inline constexpr std::uint32_t kIdentify = 0x01;
inline constexpr std::uint32_t kTermination = 0x04;
inline constexpr std::uint32_t kLedControl = 0x08;
inline constexpr std::uint32_t kTemperature = 0x10;
inline constexpr std::uint32_t kTxResults = 0x20;
inline constexpr std::uint32_t kCancelTx = 0x40;
inline constexpr std::uint32_t kBittimingSnapshot = 0x80;
inline constexpr std::uint32_t kAll = 0xFD;
}  // namespace feature

// Controller mode bits of the mode word.
namespace mode {
inline constexpr std::uint32_t kLoopback = 0x01;
inline constexpr std::uint32_t kListenOnly = 0x02;
inline constexpr std::uint32_t kTripleSampling = 0x04;
inline constexpr std::uint32_t kOneShot = 0x08;
inline constexpr std::uint32_t kBerrReporting = 0x10;
inline constexpr std::uint32_t kFd = 0x20;
inline constexpr std::uint32_t kPresumeAck = 0x40;
inline constexpr std::uint32_t kFdNonIso = 0x80;
}  // namespace mode

// Bus states of the `Bus` reply (the Linux CAN controller states).
namespace bus_state {
inline constexpr std::uint32_t kErrorActive = 0;
inline constexpr std::uint32_t kErrorWarning = 1;
inline constexpr std::uint32_t kErrorPassive = 2;
inline constexpr std::uint32_t kBusOff = 3;
inline constexpr std::uint32_t kStopped = 4;
inline constexpr std::uint32_t kSleeping = 5;
}  // namespace bus_state

// Values of the `SettingsStatus` reply.
namespace settings {
inline constexpr std::uint32_t kIdle = 0;
inline constexpr std::uint32_t kPending = 1;
inline constexpr std::uint32_t kSaved = 2;
inline constexpr std::uint32_t kUnchanged = 3;
inline constexpr std::uint32_t kInvalid = 4;
inline constexpr std::uint32_t kFlashError = 5;
inline constexpr std::uint32_t kVerifyError = 6;
inline constexpr std::uint32_t kStuck = 7;
}  // namespace settings

// TX status byte of an explicit transmit-result record.
namespace tx_status {
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kArbitrationLost = 2;
inline constexpr std::uint8_t kCancelled = 3;
}  // namespace tx_status

// Outcome byte of the CancelTx reply.
namespace cancel_outcome {
inline constexpr std::uint8_t kNotFound = 0;
inline constexpr std::uint8_t kQueued = 1;
inline constexpr std::uint8_t kAbortRequested = 2;
inline constexpr std::uint8_t kCompleted = 3;
inline constexpr std::uint8_t kAmbiguous = 4;
inline constexpr std::uint8_t kUnsupported = 5;
inline constexpr std::uint8_t kBusy = 6;
}  // namespace cancel_outcome

// The eight setup bytes of a control transfer, as the firmware sees them.
struct ControlSetup {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  bool is_in() const { return (request_type & 0x80) != 0; }
};

// What the firmware answers to one control transfer: data (IN: the reply, which the
// host cuts to wLength; OUT: ignored) or a stall of endpoint 0.
struct ControlResponse {
  bool stall = false;
  std::vector<std::uint8_t> data{};

  static ControlResponse stalled() { return {true, {}}; }
  static ControlResponse ok(std::vector<std::uint8_t> bytes = {}) {
    return {false, std::move(bytes)};
  }
};

// The 24-byte GetDeviceInfo reply.
struct DeviceInfo {
  std::array<std::uint8_t, 4> hardware_version{1, 0, 0, 0};
  std::array<std::uint8_t, 4> firmware_version{2, 1, 0, 0};
  std::array<std::uint8_t, 4> bootloader_version{1, 0, 0, 0};
  std::array<std::uint8_t, 4> min_host_api_version{1, 0, 0, 0};
  std::uint8_t channel_count = 1;
  std::array<std::uint8_t, 3> reserved{0, 0, 0};
  std::uint32_t hardware_id = 0x00000001;
};

// The 24-byte GetDeviceCapabilities reply.
struct Capabilities {
  std::uint32_t clock_freq = 48'000'000;
  std::uint32_t tx_data_buffer_size = 64;
  std::uint32_t rx_data_buffer_size = 256;
  std::uint32_t ctrlmode_supported = 0x5F;  // the five classic modes and PRESUME_ACK
  std::uint32_t features_supported = feature::kAll;
  std::uint32_t temperature_sensors = 2;
};

// The 48-byte GetBtConst reply (limits of a bxCAN-style controller).
struct BtConst {
  std::array<std::uint8_t, 16> name{'n', 'o', 'r', 'v', 'o', '_', 'b', 'x', 'c', 'a', 'n'};
  std::uint32_t tseg1_min = 1;
  std::uint32_t tseg1_max = 16;
  std::uint32_t tseg2_min = 1;
  std::uint32_t tseg2_max = 8;
  std::uint32_t sjw_max = 4;
  std::uint32_t brp_min = 1;
  std::uint32_t brp_max = 1024;
  std::uint32_t brp_inc = 1;
};

// The 32-byte bit timing (CanBittiming, wValue 0).
struct BitTiming {
  std::uint32_t bitrate = 500'000;
  std::uint32_t sample_point = 875;
  std::uint32_t tq = 125;
  std::uint32_t prop_seg = 0;
  std::uint32_t phase_seg1 = 13;
  std::uint32_t phase_seg2 = 2;
  std::uint32_t sjw = 2;
  std::uint32_t brp = 6;
};

// The 20-byte Bus reply.
struct BusStatus {
  std::uint32_t state = bus_state::kStopped;
  std::uint32_t rx_error_count = 0;
  std::uint32_t tx_error_count = 0;
  std::uint32_t bus_off_count = 0;
  std::uint32_t last_error_code = 0;
};

// The 20-byte GetTemperatures reply.
struct Temperatures {
  std::uint32_t temp_mask = 0x3;
  std::uint32_t soc_temp = 41;
  std::uint32_t device_temp = 35;
  std::uint32_t aux1_temp = 0;
  std::uint32_t aux2_temp = 0;
};

// Everything the firmware holds. Plain data: tests read and change any field through
// the adapter's `with_firmware`; the request handlers read and write the same fields.
struct FirmwareState {
  DeviceInfo device_info{};
  Capabilities capabilities{};
  BtConst bt_const{};
  BusStatus bus{};
  // The state the bus reports after "Bus on" (1) and after "Bus off" (0).
  std::uint32_t bus_on_state = bus_state::kErrorActive;
  std::uint32_t bus_off_state = bus_state::kStopped;
  std::uint32_t mode = 0;
  BitTiming bit_timing{};
  // Snapshot registers (CanBittiming, wValue 1). `btimr` unset: derived from
  // `bit_timing` (brp-1 | tseg1-1 << 16 | tseg2-1 << 20 | sjw-1 << 24) and the
  // loopback / listen-only bits of the mode word (bits 30 and 31).
  std::optional<std::uint32_t> btimr{};
  std::uint32_t ctlr = 0;
  std::uint32_t statr = 0;
  std::uint32_t errsr = 0;
  bool termination = false;
  std::uint32_t led_mode = 0;
  std::array<std::uint8_t, 16> device_name{};  // raw, zero padded
  std::string interface_name;                  // as set by SetInterfaceName (without NUL)
  std::uint32_t channel = 0;
  // TxResultMode: word 0 the format (0 legacy echo, 1 explicit results), word 1 the
  // firmware TX generation (a new one on every FlushTxQueue), word 2 opaque.
  std::uint32_t tx_result_format = 0;
  std::uint32_t tx_generation = 1;
  std::uint32_t tx_result_word2 = 0;
  // Settings persistence: each SettingsStatus poll takes the next value of
  // `settings_status_script`; when it is empty, `settings_status` is answered. Taking a
  // value also makes it the new `settings_status`. A write of a persisted setting
  // (device name, bit timing, termination) loads `save_script` into the script.
  bool settings_status_supported = true;  // false: the request stalls (legacy firmware)
  std::uint32_t settings_status = settings::kUnchanged;
  std::deque<std::uint32_t> settings_status_script{};
  std::vector<std::uint32_t> save_script{settings::kPending, settings::kSaved};
  Temperatures temperatures{};
  // GetLastError: 4 bytes (legacy firmware, which stalls a request for 8) or 8 bytes
  // (bxCAN firmware). Its size decides the firmware kind.
  std::vector<std::uint8_t> last_error = std::vector<std::uint8_t>(8, 0);
  // Timestamps in microseconds since the last ResetTimestamp (or power-up); a fixed
  // value, when set, is reported instead of the clock.
  std::optional<std::uint64_t> fixed_timestamp_us{};
  // Transmission: a record taken while the bus runs (state 0..2) is transmitted and
  // reported on 0x83 with `tx_result_status`/`tx_result_flags`, unless a scripted status
  // is queued in `tx_status_script` (one per transmitted frame). Explicit results are
  // reported for slot ids 1..16 only; legacy echoes for every frame, but none while
  // PRESUME_ACK is set. While `hold_tx_results` is set the frames stay queued in the
  // firmware (results held back) until released; CancelTx finds them there.
  std::uint8_t tx_result_status = tx_status::kSuccess;
  std::uint8_t tx_result_flags = 0;
  std::deque<std::uint8_t> tx_status_script{};
  bool hold_tx_results = false;
  // Loopback (mode bit 0x01): every transmitted frame is also received on 0x81.
  bool loopback_receives = true;

  // Counters, for tests to read.
  std::uint64_t frames_transmitted = 0;   // records taken while the bus ran
  std::uint64_t frames_dropped = 0;       // records taken while the bus did not run
  std::uint64_t out_bytes_discarded = 0;  // trailing bytes of incomplete OUT records
  std::uint64_t reset_can_count = 0;
  std::uint64_t flush_count = 0;
  std::uint64_t timestamp_resets = 0;
  std::uint64_t identify_count = 0;
  std::uint32_t last_identify_ms = 0;
  std::uint64_t cancel_requests = 0;
};

// One transmitted frame whose result the firmware holds back.
struct HeldTxResult {
  std::uint8_t slot = 0;  // byte 3 of the OUT record
  std::uint8_t status = tx_status::kSuccess;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> out_record{};  // the 16 bytes as sent
};

// Fields of one 24-byte receive record for 0x81.
struct RxRecord {
  std::uint8_t channel = 0;
  std::uint8_t dlc = 0;
  std::uint8_t flags = 0;
  std::uint8_t spare = 0;
  std::uint32_t id_word = 0;  // bits 29..31: error, remote, extended
  std::array<std::uint8_t, 8> data{};
  std::uint64_t timestamp = 0;
};

// The 24 little-endian bytes of a receive record.
std::vector<std::uint8_t> encode_rx_record(const RxRecord& record);
// A 12-byte explicit transmit-result record.
std::vector<std::uint8_t> encode_tx_result(std::uint8_t slot, std::uint8_t status,
                                           std::uint8_t flags, std::uint64_t timestamp_us,
                                           std::uint8_t channel = 0);
// A 10-byte legacy echo record.
std::vector<std::uint8_t> encode_tx_echo(std::uint8_t echo_id, std::uint64_t timestamp_us,
                                         std::uint8_t channel = 0);
// The `btimr` register a controller programs for a bit timing (and mode word).
std::uint32_t btimr_from_timing(const BitTiming& timing, std::uint32_t mode_word);

class Firmware {
 public:
  explicit Firmware(FirmwareState initial = {});

  FirmwareState& state() { return state_; }
  const FirmwareState& state() const { return state_; }

  // Answers one control transfer (setup plus, for OUT, the data stage). Requests that a
  // real adapter does not know, wrong directions, wrong lengths of OUT data and a wIndex
  // other than interface 0 stall.
  ControlResponse handle_control(const ControlSetup& setup, std::span<const std::uint8_t> out);

  // Consumes one bulk OUT payload for endpoint `endpoint` (0x02): each complete 16-byte
  // record is one frame; trailing bytes of an incomplete record are discarded.
  void handle_bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data);

  // The chunks queued for a bulk IN endpoint since the last call, oldest first; each
  // chunk is what the adapter hands to one IN transfer.
  std::vector<std::vector<std::uint8_t>> take_in(std::uint8_t endpoint);
  // Whether chunks wait in take_in's queue.
  bool has_in(std::uint8_t endpoint) const;

  // Results held back while `hold_tx_results` is set, oldest first.
  const std::vector<HeldTxResult>& held_tx_results() const { return held_; }
  // Reports held results on 0x83: all of them in order when `order` is empty, else the
  // ones at the given indices (of held_tx_results()) in the given order; the others stay
  // held. Out-of-range indices are ignored.
  void release_tx_results(const std::vector<std::size_t>& order = {});
  // Drops held results without reporting them.
  void discard_tx_results();

  // Queues one receive record on 0x81, as if a frame had been received from the bus.
  void receive_frame(const RxRecord& record);

  // The firmware's current timestamp in microseconds.
  std::uint64_t timestamp_us() const;

 private:
  using Clock = std::chrono::steady_clock;

  ControlResponse handle_in(const ControlSetup& setup);
  ControlResponse handle_out(const ControlSetup& setup, std::span<const std::uint8_t> out);
  ControlResponse cancel_tx(std::uint16_t slot);
  void transmit(std::span<const std::uint8_t> record);
  void report(const HeldTxResult& result);
  void start_save();
  bool bus_running() const { return state_.bus.state <= bus_state::kErrorPassive; }
  std::uint32_t effective_format() const;

  FirmwareState state_{};
  Clock::time_point timestamp_base_{};
  std::deque<std::vector<std::uint8_t>> rx_queue_{};      // 0x81
  std::deque<std::vector<std::uint8_t>> result_queue_{};  // 0x83
  std::vector<HeldTxResult> held_{};
  // Slot ids whose result has been reported since the last flush (CancelTx: Completed).
  std::array<bool, 17> reported_{};
};

}  // namespace norvo::sim
