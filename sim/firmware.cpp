/*
 * Models the device side of a CAN adapter: control requests read and change one shared state, and
 * bulk OUT records become frames. A complete record goes through transmit, which drops it or sends
 * it, may loop it back as a received frame, and then reports its result or parks it in held_.
 * Parked results reach report later, through a release or a cancel. Encoded chunks wait in one
 * queue per IN endpoint until take_in moves them out. Bus state, mode and result format steer
 * transmit, so a host has to set them before it sends records.
 */
#include "sim/firmware.hpp"

#include <algorithm>
#include <cstring>

namespace norvo::sim {
namespace {

// Writes the low byte first whatever the byte order of the machine: 0x123 becomes 23 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The caller must make sure that offset + 4 bytes exist, as the span is indexed without a check.
// The cast comes before the shift because a byte would otherwise be promoted to a signed int and
// could be shifted into its sign bit.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[offset + i]) << (8 * i);
  return v;
}

std::vector<std::uint8_t> word_reply(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  put_u32(out, v);
  return out;
}

}  // namespace

// The identifier word lands at byte 4, the data at 8 and the timestamp at 16. All eight data bytes
// are written whatever dlc says, so the size is fixed.
std::vector<std::uint8_t> encode_rx_record(const RxRecord& record) {
  std::vector<std::uint8_t> out{record.channel, record.dlc, record.flags, record.spare};
  put_u32(out, record.id_word);
  put_bytes(out, record.data);
  put_u64(out, record.timestamp);
  return out;
}

std::vector<std::uint8_t> encode_tx_result(std::uint8_t slot, std::uint8_t status,
                                           std::uint8_t flags, std::uint64_t timestamp_us,
                                           std::uint8_t channel) {
  // The order on the wire differs from the parameter order: channel is the last argument but the
  // first byte. The timestamp starts at byte 4.
  std::vector<std::uint8_t> out{channel, slot, status, flags};
  put_u64(out, timestamp_us);
  return out;
}

std::vector<std::uint8_t> encode_tx_echo(std::uint8_t echo_id, std::uint64_t timestamp_us,
                                         std::uint8_t channel) {
  // There is no padding, so the timestamp starts at byte 2, unaligned.
  std::vector<std::uint8_t> out{channel, echo_id};
  put_u64(out, timestamp_us);
  return out;
}

std::uint32_t btimr_from_timing(const BitTiming& timing, std::uint32_t mode_word) {
  // A field of zero programs as zero: the register cannot hold "minus one".
  auto minus_one = [](std::uint32_t v) { return v == 0 ? 0u : v - 1; };
  std::uint32_t tseg1 = timing.prop_seg + timing.phase_seg1;
  // Each field is masked to its width, so a value that is too large wraps instead of spilling into
  // its neighbour. The default timing (brp 6, tseg1 0 + 13, phase_seg2 2, sjw 2) gives 5 | 12 <<
  // 16 | 1 << 20 | 1 << 24 = 0x011C0005, and loopback makes it 0x411C0005.
  std::uint32_t reg = (minus_one(timing.brp) & 0x3FF) | ((minus_one(tseg1) & 0xF) << 16) |
                      ((minus_one(timing.phase_seg2) & 0x7) << 20) |
                      ((minus_one(timing.sjw) & 0x3) << 24);
  if (mode_word & mode::kLoopback) reg |= 1u << 30;
  if (mode_word & mode::kListenOnly) reg |= 1u << 31;
  return reg;
}

Firmware::Firmware(FirmwareState initial)
    : state_(std::move(initial)), timestamp_base_(Clock::now()) {}

std::uint64_t Firmware::timestamp_us() const {
  // The fixed value wins over the clock, so a timestamp reset has no visible effect while one is
  // set.
  if (state_.fixed_timestamp_us) return *state_.fixed_timestamp_us;
  auto elapsed = Clock::now() - timestamp_base_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Without the TX results feature the adapter speaks the legacy format even if tx_result_format
// holds 1, which can happen because the state may be written directly. Values other than 1 count
// as legacy too.
std::uint32_t Firmware::effective_format() const {
  if ((state_.capabilities.features_supported & feature::kTxResults) == 0) return 0;
  return state_.tx_result_format == 1 ? 1 : 0;
}

ControlResponse Firmware::handle_control(const ControlSetup& setup,
                                         std::span<const std::uint8_t> out) {
  // Vendor requests go to interface 0; everything else is unknown to the firmware.
  if (setup.index != 0) return ControlResponse::stalled();
  if (setup.request_type == kVendorInRequestType) return handle_in(setup);
  if (setup.request_type == kVendorOutRequestType) {
    // With this check done, the size tests in handle_out hold for wLength as well as for the
    // received data.
    if (out.size() != setup.length) return ControlResponse::stalled();
    return handle_out(setup, out);
  }
  return ControlResponse::stalled();
}

// Replies are built at full length, since the host does the cutting. The requested length matters
// for kGetLastError alone.
ControlResponse Firmware::handle_in(const ControlSetup& setup) {
  const FirmwareState& s = state_;
  const std::uint32_t features = s.capabilities.features_supported;
  std::vector<std::uint8_t> out;
  switch (setup.request) {
    case request::kGetDeviceInfo: {
      const DeviceInfo& d = s.device_info;
      put_bytes(out, d.hardware_version);
      put_bytes(out, d.firmware_version);
      put_bytes(out, d.bootloader_version);
      put_bytes(out, d.min_host_api_version);
      out.push_back(d.channel_count);
      put_bytes(out, d.reserved);
      put_u32(out, d.hardware_id);
      return ControlResponse::ok(std::move(out));
    }
    case request::kGetDeviceCapabilities: {
      const Capabilities& c = s.capabilities;
      for (std::uint32_t w : {c.clock_freq, c.tx_data_buffer_size, c.rx_data_buffer_size,
                              c.ctrlmode_supported, c.features_supported, c.temperature_sensors}) {
        put_u32(out, w);
      }
      return ControlResponse::ok(std::move(out));
    }
    case request::kGetBtConst: {
      const BtConst& b = s.bt_const;
      put_bytes(out, b.name);
      for (std::uint32_t w : {b.tseg1_min, b.tseg1_max, b.tseg2_min, b.tseg2_max, b.sjw_max,
                              b.brp_min, b.brp_max, b.brp_inc}) {
        put_u32(out, w);
      }
      return ControlResponse::ok(std::move(out));
    }
    case request::kGetLastError:
      // Firmware of the 4-byte kind knows no longer form and stalls it.
      if (s.last_error.size() <= 4 && setup.length > s.last_error.size()) {
        return ControlResponse::stalled();
      }
      return ControlResponse::ok(s.last_error);
    case request::kGetTemperatures: {
      if ((features & feature::kTemperature) == 0) return ControlResponse::stalled();
      const Temperatures& t = s.temperatures;
      for (std::uint32_t w : {t.temp_mask, t.soc_temp, t.device_temp, t.aux1_temp, t.aux2_temp}) {
        put_u32(out, w);
      }
      return ControlResponse::ok(std::move(out));
    }
    case request::kCanBittiming: {
      const BitTiming& t = s.bit_timing;
      if (setup.value > 1) return ControlResponse::stalled();
      if (setup.value == 1 && (features & feature::kBittimingSnapshot) == 0) {
        return ControlResponse::stalled();
      }
      for (std::uint32_t w : {t.bitrate, t.sample_point, t.tq, t.prop_seg, t.phase_seg1,
                              t.phase_seg2, t.sjw, t.brp}) {
        put_u32(out, w);
      }
      // The snapshot is the plain 32-byte timing followed by six more words, 56 bytes in all.
      if (setup.value == 1) {
        put_u32(out, s.capabilities.clock_freq);
        // An explicit register value takes precedence. Otherwise the register is derived at each
        // read, so a new timing or mode shows up at once.
        put_u32(out, s.btimr ? *s.btimr : btimr_from_timing(t, s.mode));
        put_u32(out, s.ctlr);
        put_u32(out, s.statr);
        put_u32(out, s.errsr);
        put_u32(out, s.bus.state);
      }
      return ControlResponse::ok(std::move(out));
    }
    case request::kBus: {
      const BusStatus& b = s.bus;
      for (std::uint32_t w :
           {b.state, b.rx_error_count, b.tx_error_count, b.bus_off_count, b.last_error_code}) {
        put_u32(out, w);
      }
      return ControlResponse::ok(std::move(out));
    }
    case request::kMode:
      return ControlResponse::ok(word_reply(s.mode));
    case request::kTerminationState:
      if ((features & feature::kTermination) == 0) return ControlResponse::stalled();
      return ControlResponse::ok(word_reply(s.termination ? 1 : 0));
    case request::kLedMode:
      return ControlResponse::ok(word_reply(s.led_mode));
    case request::kDeviceName:
      return ControlResponse::ok(
          std::vector<std::uint8_t>(s.device_name.begin(), s.device_name.end()));
    case request::kChannel:
      return ControlResponse::ok(word_reply(s.channel));
    case request::kTxResultMode:
      if ((features & feature::kTxResults) == 0) return ControlResponse::stalled();
      put_u32(out, s.tx_result_format);
      put_u32(out, s.tx_generation);
      put_u32(out, s.tx_result_word2);
      return ControlResponse::ok(std::move(out));
    case request::kSettingsStatus: {
      if (!s.settings_status_supported) return ControlResponse::stalled();
      // This read changes state, so it needs a non-const reference beside s. With the default save
      // script, the polls after a write answer kPending, then kSaved, and then kSaved again
      // because the last value taken stays.
      FirmwareState& m = state_;
      if (!m.settings_status_script.empty()) {
        m.settings_status = m.settings_status_script.front();
        m.settings_status_script.pop_front();
      }
      return ControlResponse::ok(word_reply(m.settings_status));
    }
    case request::kCancelTx:
      if ((features & feature::kCancelTx) == 0) return ControlResponse::stalled();
      // Although it is an IN request, it acts on the queue. The slot comes in wValue, as there is
      // no data stage to carry it.
      return cancel_tx(setup.value);
    default:
      return ControlResponse::stalled();
  }
}

ControlResponse Firmware::handle_out(const ControlSetup& setup, std::span<const std::uint8_t> out) {
  FirmwareState& s = state_;
  const std::uint32_t features = s.capabilities.features_supported;
  switch (setup.request) {
    case request::kCanBittiming: {
      // Only the plain timing can be written; the snapshot form, value 1, is for reading.
      if (setup.value != 0 || out.size() != 32) return ControlResponse::stalled();
      BitTiming& t = s.bit_timing;
      std::uint32_t* fields[] = {&t.bitrate,    &t.sample_point, &t.tq,  &t.prop_seg,
                                 &t.phase_seg1, &t.phase_seg2,   &t.sjw, &t.brp};
      // The pointer table follows the order in which handle_in sends the fields. Both lists must
      // change together, or a timing read back would differ from the one written.
      for (std::size_t i = 0; i < 8; ++i) *fields[i] = get_u32(out, 4 * i);
      start_save();
      return ControlResponse::ok();
    }
    case request::kBus: {
      if (out.size() != 4) return ControlResponse::stalled();
      std::uint32_t on = get_u32(out, 0);
      if (on > 1) return ControlResponse::stalled();
      // The resulting state is configurable. If bus_on_state is set to kBusOff, for instance, the
      // request succeeds but transmit goes on dropping frames.
      s.bus.state = on ? s.bus_on_state : s.bus_off_state;
      return ControlResponse::ok();
    }
    case request::kMode:
      if (out.size() != 4) return ControlResponse::stalled();
      s.mode = get_u32(out, 0);
      return ControlResponse::ok();
    case request::kTerminationState:
      if (out.size() != 4 || (features & feature::kTermination) == 0) {
        return ControlResponse::stalled();
      }
      s.termination = get_u32(out, 0) != 0;
      start_save();
      return ControlResponse::ok();
    case request::kLedMode:
      if (out.size() != 4) return ControlResponse::stalled();
      s.led_mode = get_u32(out, 0);
      return ControlResponse::ok();
    case request::kDeviceName:
      if (out.size() != 16) return ControlResponse::stalled();
      std::copy(out.begin(), out.end(), s.device_name.begin());
      start_save();
      return ControlResponse::ok();
    case request::kChannel: {
      if (out.size() != 4) return ControlResponse::stalled();
      std::uint32_t channel = get_u32(out, 0);
      // A channel count of zero is treated as one, so channel 0 can be selected in any case.
      if (channel >= std::max<std::uint32_t>(s.device_info.channel_count, 1)) {
        return ControlResponse::stalled();
      }
      s.channel = channel;
      return ControlResponse::ok();
    }
    case request::kTxResultMode: {
      if (out.size() != 4 || (features & feature::kTxResults) == 0) {
        return ControlResponse::stalled();
      }
      std::uint32_t format = get_u32(out, 0);
      // The result format changes only while the controller is stopped.
      if (format > 1 || bus_running()) return ControlResponse::stalled();
      s.tx_result_format = format;
      return ControlResponse::ok();
    }
    case request::kSetInterfaceName: {
      if (out.empty() || out.size() > 32 || out.back() != 0) return ControlResponse::stalled();
      const auto* begin = reinterpret_cast<const char*>(out.data());
      // The check above guarantees a final NUL, and the name ends at the first one: the bytes a,
      // b, NUL, NUL are stored as "ab", a lone NUL as an empty name.
      s.interface_name.assign(begin, strnlen(begin, out.size()));
      return ControlResponse::ok();
    }
    case request::kResetCan:
      if (!out.empty()) return ControlResponse::stalled();
      // Stops the bus and clears the error counters and last error. The bus-off count, the mode,
      // the bit timing and held results stay as they are.
      s.bus.state = bus_state::kStopped;
      s.bus.rx_error_count = 0;
      s.bus.tx_error_count = 0;
      s.bus.last_error_code = 0;
      ++s.reset_can_count;
      return ControlResponse::ok();
    case request::kIdentify:
      if (!out.empty()) return ControlResponse::stalled();
      s.last_identify_ms = setup.value;
      ++s.identify_count;
      return ControlResponse::ok();
    case request::kResetTimestamp:
      if (!out.empty()) return ControlResponse::stalled();
      timestamp_base_ = Clock::now();
      ++s.timestamp_resets;
      return ControlResponse::ok();
    case request::kFlushTxQueue:
      if (!out.empty()) return ControlResponse::stalled();
      // A flush empties the transmit queue and starts a new firmware TX session: frames
      // still queued are dropped without a result.
      held_.clear();
      // Slot ids may be used again in the new session, so an old completion must not answer a
      // later cancel. Results already in result_queue_ are kept and still go out.
      reported_.fill(false);
      ++s.tx_generation;
      ++s.flush_count;
      return ControlResponse::ok();
    default:
      return ControlResponse::stalled();
  }
}

ControlResponse Firmware::cancel_tx(std::uint16_t slot) {
  ++state_.cancel_requests;
  std::uint8_t outcome = cancel_outcome::kNotFound;
  // Besides rejecting unknown slots, the range keeps the lookup in reported_, which has 17
  // entries, within bounds.
  if (slot >= 1 && slot <= 16) {
    // held_ is in order of transmission, so if two held frames share a slot, the older one is
    // cancelled.
    auto it = std::find_if(held_.begin(), held_.end(),
                           [slot](const HeldTxResult& h) { return h.slot == slot; });
    if (it != held_.end()) {
      // Still queued: taken off the queue, and its result says so.
      HeldTxResult cancelled = *it;
      held_.erase(it);
      cancelled.status = tx_status::kCancelled;
      // Reporting also marks the slot, so a second cancel of the same slot answers kCompleted
      // unless another frame with that slot is held.
      report(cancelled);
      outcome = cancel_outcome::kQueued;
    } else if (reported_[slot]) {
      outcome = cancel_outcome::kCompleted;
    }
  }
  // The reply is 8 bytes: the outcome, three zero bytes and the current TX generation, which tells
  // the host to which session the answer belongs.
  std::vector<std::uint8_t> out{outcome, 0, 0, 0};
  put_u32(out, state_.tx_generation);
  return ControlResponse::ok(std::move(out));
}

void Firmware::start_save() {
  // The script is replaced, not extended, so a second write during a save starts the sequence
  // again. An empty save_script leaves settings_status as the answer.
  state_.settings_status_script.assign(state_.save_script.begin(), state_.save_script.end());
}

void Firmware::handle_bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  if (endpoint != kTxOutEndpoint) return;
  // Rounds down to whole records: 40 bytes hold two records (32 bytes) and 8 bytes are discarded.
  // The rest is not carried over to the next payload.
  std::size_t whole = data.size() / 16 * 16;
  for (std::size_t p = 0; p < whole; p += 16) transmit(data.subspan(p, 16));
  state_.out_bytes_discarded += data.size() - whole;
}

void Firmware::transmit(std::span<const std::uint8_t> record) {
  FirmwareState& s = state_;
  // A dropped frame returns before any result is built, so it gets no report and uses up no
  // scripted status.
  if (!bus_running() || (s.mode & mode::kListenOnly) != 0) {
    ++s.frames_dropped;
    return;
  }
  ++s.frames_transmitted;
  if ((s.mode & mode::kLoopback) != 0 && s.loopback_receives) {
    RxRecord rx;
    rx.channel = record[0];
    rx.dlc = record[1];
    rx.flags = record[2];
    // Byte 3, the slot, is left out of the looped-back frame, because it matters to the result and
    // not to the receiver.
    rx.id_word = get_u32(record, 4);
    std::copy(record.begin() + 8, record.begin() + 16, rx.data.begin());
    rx.timestamp = timestamp_us();
    receive_frame(rx);
  }
  HeldTxResult result;
  result.slot = record[3];
  result.status = s.tx_result_status;
  result.flags = s.tx_result_flags;
  // Taken before the slot filter below, so a frame that gets no result still consumes its entry.
  // The flags keep their configured value.
  if (!s.tx_status_script.empty()) {
    result.status = s.tx_status_script.front();
    s.tx_status_script.pop_front();
  }
  result.out_record.assign(record.begin(), record.end());
  if (effective_format() == 1) {
    // A frame with slot 0 or 17, say, has been counted and looped back by now, but the host gets
    // no result for it.
    if (result.slot < 1 || result.slot > 16) return;  // results only for slotted frames
  } else if ((s.mode & mode::kPresumeAck) != 0) {
    return;  // presumed acknowledgement: no echoes at all
  }
  // Tested after both filters, so held_ receives just the frames that would have been reported.
  if (s.hold_tx_results) {
    held_.push_back(std::move(result));
  } else {
    report(result);
  }
}

void Firmware::report(const HeldTxResult& result) {
  std::uint64_t ts = timestamp_us();
  // The format is read at report time, not at transmission. A frame held across a format change
  // goes out in the new format.
  if (effective_format() == 1) {
    result_queue_.push_back(encode_tx_result(result.slot, result.status, result.flags, ts));
  } else {
    result_queue_.push_back(encode_tx_echo(result.slot, ts));
  }
  // The bound is needed because legacy echo ids can be any byte value, while reported_ ends at
  // index 16.
  if (result.slot <= 16) reported_[result.slot] = true;
}

void Firmware::release_tx_results(const std::vector<std::size_t>& order) {
  if (order.empty()) {
    std::vector<HeldTxResult> all;
    // held_ is emptied before the first report, so the loop works on a list of its own.
    all.swap(held_);
    for (const auto& r : all) report(r);
    return;
  }
  // Nothing is erased until the reports are done, so the indices keep their meaning throughout.
  // With A, B, C held and the order 2, 0, 2, 7, C and A are reported, the repeated 2 and the
  // unknown 7 are skipped, and B stays held.
  std::vector<bool> taken(held_.size(), false);
  for (std::size_t index : order) {
    if (index >= held_.size() || taken[index]) continue;
    taken[index] = true;
    report(held_[index]);
  }
  std::vector<HeldTxResult> rest;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    // Walking by index keeps the remaining frames in their order of transmission, on which
    // cancel_tx and a later release depend.
    if (!taken[i]) rest.push_back(std::move(held_[i]));
  }
  held_.swap(rest);
}

// Unlike a flush, this leaves the TX generation and the reported slots alone.
void Firmware::discard_tx_results() { held_.clear(); }

void Firmware::receive_frame(const RxRecord& record) {
  // Bus state and mode are not consulted, so a record can be queued even while the controller is
  // stopped.
  rx_queue_.push_back(encode_rx_record(record));
}

std::vector<std::vector<std::uint8_t>> Firmware::take_in(std::uint8_t endpoint) {
  auto& queue = endpoint == kTxResultEndpoint ? result_queue_ : rx_queue_;
  // For an unknown endpoint the reference above falls back to rx_queue_, so this return must come
  // before the queue is touched.
  if (endpoint != kTxResultEndpoint && endpoint != kRxEndpoint) return {};
  // Chunks are moved, not copied, and stay separate, so each can serve one transfer. The clear
  // below removes the emptied elements.
  std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(queue.begin()),
                                             std::make_move_iterator(queue.end()));
  queue.clear();
  return out;
}

// An unknown endpoint gives false, in step with the empty list from take_in.
bool Firmware::has_in(std::uint8_t endpoint) const {
  if (endpoint == kTxResultEndpoint) return !result_queue_.empty();
  if (endpoint == kRxEndpoint) return !rx_queue_.empty();
  return false;
}

}  // namespace norvo::sim
