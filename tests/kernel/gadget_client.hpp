// The test side of the real-kernel rig: starts the gadget adapter (norvo_gadget, path in
// NORVO_GADGET) as a child process, scripts its firmware and faults through its control
// socket, and unplugs it. Also small helpers the kernel tests share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/host.hpp"
#include "usb/host_linux.hpp"

namespace norvo::kernel {

using namespace std::chrono_literals;

// The host layer under test, one per test binary (a real process has one, too).
usb::LinuxHost& host();

// A serial number that no earlier gadget of this process had: the vendor prefix, model
// letter H and eight digits.
std::string next_serial();

std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> unhex(const std::string& text);

class Gadget {
 public:
  // Starts a gadget with `serial` and waits until the host has configured it and sysfs
  // lists it with its interface; a failure is reported to the running test and leaves
  // plugged() false.
  explicit Gadget(std::string serial = next_serial());
  // Unplugs the gadget if it is still plugged.
  ~Gadget();
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  bool plugged() const { return pid_ > 0 && record_.has_value(); }
  const std::string& serial() const { return serial_; }
  // The device as the host layer enumerates it; valid while plugged().
  const usb::DeviceRecord& record() const { return *record_; }
  std::string node_path() const { return usb::device_node_path("/dev/bus/usb", *record_); }
  // sysfs directory of interface 0.
  std::string interface_dir() const;

  // One command and its reply line; "error ..." also when the gadget does not answer.
  std::string command(const std::string& line);
  // The words after "ok"; a reply other than "ok ..." fails the running test.
  std::vector<std::string> ok(const std::string& line);

  // The bulk OUT payloads the adapter has received, once there are at least `count`
  // (the host's transfer can complete before the adapter has noted it).
  std::vector<std::string> wait_out(std::size_t count);

  // Ends the gadget program, so the device leaves the bus; returns once the process has
  // ended and the host no longer lists the device.
  void unplug();

 private:
  bool connect_control();
  bool wait_enumerated(std::chrono::milliseconds limit);

  std::string serial_;
  std::string control_path_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<usb::DeviceRecord> record_;
};

// A sysfs attribute's text without its trailing newline; empty when unreadable.
std::string read_attribute(const std::string& path);

// Count of this process's open descriptors that refer to `path`.
int open_descriptors_of(const std::string& path);

// Runs `condition` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A second process that opens and claims the adapter through the production open path
// and holds it until destroyed (it is this test binary, started with --hold-adapter).
class AdapterHolder {
 public:
  explicit AdapterHolder(const std::string& serial);
  ~AdapterHolder();
  AdapterHolder(const AdapterHolder&) = delete;
  AdapterHolder& operator=(const AdapterHolder&) = delete;
  // True once the other process reported that it holds the adapter.
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool holding_ = false;
};

// The body of --hold-adapter SERIAL: opens the adapter, writes "held" (or "failed: ...")
// on stdout and keeps it until stdin closes. Returns the process's exit status.
int hold_adapter_main(const std::string& serial);

}  // namespace norvo::kernel
