// GadgetAdapter: the simulator's firmware model served through the kernel's raw_gadget
// interface on the dummy UDC, so that a real kernel's usbfs sees a NORVO adapter and the
// production host layer talks to it as to hardware. This is the device side of the
// real-kernel test rig.
//
// raw_gadget hands every control request to the program and moves a data stage only when
// the program asks for it, so the host never gets ahead of the firmware model.
//
// Threads: ep0 (events, control requests), and while the host has the device configured
// one writer per bulk IN endpoint and one reader for bulk OUT. Control-channel commands
// (command()) come from the caller's thread. The endpoints are enabled anew on every
// SET_CONFIGURATION.
//
// Locking: fw_mutex_ guards the firmware, the overrides and the observation logs; an
// InChannel's mutex guards that channel's queue. fw_mutex_ may be held while taking a
// channel's mutex, never the reverse; no lock is held across endpoint I/O.
#pragma once

#include <linux/usb/ch9.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/firmware.hpp"
#include "sim/gadget_descriptors.hpp"

namespace norvo::sim::gadget {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string device = "/dev/raw-gadget";
  std::string udc_driver = "dummy_udc";
  std::string udc_device = "dummy_udc.0";
  Identity identity;
};

// A thread doing blocking endpoint I/O. Stopping it interrupts its system call with
// SIGUSR1 (whose handler does nothing and does not restart calls) until it has ended.
class IoThread {
 public:
  template <class Body>
  explicit IoThread(Body body)
      : thread_([this, body = std::move(body)]() mutable {
          body();
          std::lock_guard<std::mutex> lock(mutex_);
          done_ = true;
          ended_.notify_all();
        }) {}
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The caller has already told the body to end; this gets it out of a blocking call.
  void stop();
  // Interrupts the body's current blocking call once (it sees EINTR).
  void interrupt();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Generated receive records for the load test: record i has the extended identifier i
// (29 bits), 8 data bytes holding i and timestamp i, written at a fixed rate.
struct RxStream {
  std::uint64_t count = 0;
  std::uint64_t rate = 0;  // records per second
  std::uint64_t sent = 0;
  Clock::time_point start;
  Clock::duration max_lag{0};  // how late a record left at worst

  Clock::time_point due(std::uint64_t index) const;
};

struct RxStreamStats {
  std::uint64_t sent = 0;
  std::uint64_t elapsed_us = 0;  // from the start to the last record handed to the host
  std::uint64_t max_lag_us = 0;
};

// The chunks waiting for one bulk IN endpoint; each chunk is one gadget write, which the
// host receives as one transfer (or, when larger, spread over several).
struct InChannel {
  explicit InChannel(std::uint8_t a) : address(a) {}
  const std::uint8_t address;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> chunks;  // guarded by mutex
  bool stall_pending = false;                    // guarded by mutex
  bool writing = false;                          // guarded by mutex
  bool stopping = false;                         // guarded by mutex
  std::optional<RxStream> stream;                // guarded by mutex
  RxStreamStats last_stream;                     // guarded by mutex

  bool idle() const { return chunks.empty() && !stall_pending && !writing && !stream; }
};

// A control request answered by the test instead of the firmware.
struct ControlOverride {
  enum class Kind : std::uint8_t { Stall, Reply, Delay };
  std::uint8_t request = 0;
  Kind kind = Kind::Stall;
  std::vector<std::uint8_t> reply;
  std::chrono::milliseconds delay{0};  // Delay: the firmware answers after it
  std::uint64_t uses = 0;
};

class GadgetAdapter {
 public:
  explicit GadgetAdapter(Options options);
  ~GadgetAdapter();
  GadgetAdapter(const GadgetAdapter&) = delete;
  GadgetAdapter& operator=(const GadgetAdapter&) = delete;

  // Binds to the UDC and starts the ep0 thread; the text of what failed otherwise.
  std::optional<std::string> start();
  // Ends every thread and lets go of the UDC: the device leaves the bus.
  void stop();

  // Answers one control-channel command with "ok ..." or "error ..."; `unplug` asks the
  // caller to stop the adapter after replying. Commands (HEX: bytes as hex, "-" for none):
  //   wait-configured [MS]        until the host has set configuration 1
  //   in 81|83 HEX...             queue chunks for a bulk IN endpoint, one write each
  //   rx-stream COUNT RATE        generate COUNT receive records at RATE per second
  //   rx-stop                     end the stream, drop what waits for 0x81
  //   stream-stats                sent=, elapsed_us=, max_lag_us= of the last stream
  //   wait-idle 81|83 [MS]        until nothing waits for the endpoint
  //   stall 81|83                 halt the endpoint once, before its next chunk
  //   control REQ stall|reply HEX|delay MS [USES]   answer vendor request REQ instead
  //   controls / out              the vendor requests (setup[/data]) and bulk OUT
  //                               payloads received so far, in order
  //   out-pause 0|1               stop (and resume) taking bulk OUT transfers
  //   hold-results 0|1, release-results   hold back transmit results, report them
  //   state                       bus state, mode and counters of the firmware
  //   unplug                      leave the bus; the program ends
  std::string command(const std::string& line, bool& unplug);

 private:
  struct Endpoints;

  void run_ep0();
  void handle_setup(const usb_ctrlrequest& setup);
  void handle_vendor(const usb_ctrlrequest& setup);
  // ep0 data and status stages; false (with a note) when raw_gadget refused.
  bool reply_in(std::span<const std::uint8_t> data, std::uint16_t length);
  std::optional<std::vector<std::uint8_t>> read_out(std::uint16_t length);
  bool ack_out();
  void stall_ep0();
  // Enables the endpoints and starts their threads (ep0 thread only).
  bool start_endpoints();
  // Ends the endpoint threads and disables the endpoints.
  void stop_endpoints();
  void run_in_writer(InChannel& channel, int handle);
  void run_out_reader(int handle);
  // Moves what the firmware queued for 0x81 and 0x83 to their channels. fw_mutex_ held.
  void pump_firmware();
  void queue_chunk(InChannel& channel, std::vector<std::uint8_t> chunk);

  std::string control_override(const std::vector<std::string>& args);
  std::string pause_out(bool pause);
  std::string wait_idle(InChannel& channel, std::chrono::milliseconds timeout);

  Options options_;
  int fd_ = -1;  // /dev/raw-gadget
  std::unique_ptr<IoThread> ep0_thread_;
  std::atomic<bool> ep0_stop_{false};
  std::mutex endpoints_mutex_;            // held while endpoints_ changes and while commands use it
  std::unique_ptr<Endpoints> endpoints_;  // changed by the ep0 thread (and stop) only

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool configured_ = false;           // guarded by state_mutex_
  std::uint8_t configuration_ = 0;    // guarded by state_mutex_
  std::uint64_t configurations_ = 0;  // guarded by state_mutex_

  std::mutex fw_mutex_;
  Firmware firmware_;                               // guarded by fw_mutex_
  std::vector<ControlOverride> overrides_;          // guarded by fw_mutex_
  std::vector<std::string> control_log_;            // guarded by fw_mutex_
  std::vector<std::vector<std::uint8_t>> out_log_;  // guarded by fw_mutex_

  std::atomic<bool> out_stop_{false};  // tells the bulk OUT reader to end
  // While paused the bulk OUT reader queues no read, so the host's OUT transfers wait.
  std::mutex out_mutex_;
  std::condition_variable out_changed_;
  bool out_paused_ = false;  // guarded by out_mutex_
  bool out_idle_ = false;    // guarded by out_mutex_; the reader waits in its pause

  InChannel rx_{0x81};
  InChannel results_{0x83};
};

}  // namespace norvo::sim::gadget
