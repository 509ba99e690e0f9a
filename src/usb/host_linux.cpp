// The real host-access layer over Linux sysfs and usbfs, with libusb-1.0 for transfers.
//
// We enumerate sysfs ourselves and open the device node ourselves; libusb only wraps the
// open descriptor (its own device discovery is not used). Every transfer is asynchronous
// and is completed on the process's one event thread.
//
// A forked child never touches what it inherited: the parent's context, its event thread
// (absent in the child) and the parent's handles and transfers, whose usbfs descriptors
// the child shares. The fork handler starts a new process generation; the registry of the
// old one is abandoned, and an object of an older generation leaks itself rather than
// call libusb, take a lock or join. The child's first open starts a context of its own.
//
// A transfer in flight is a `Flight`: the libusb transfer and its buffer, which belong to
// the kernel until the completion callback has run. Nothing frees a flight before that;
// when a cancelled flight never comes back within a bound we leak it rather than free
// memory the kernel may still write.
//
// Lock order (outermost first):
//   context registry mutex -> (libusb_init, thread start)
//   Signal::mutex of a flight or endpoint queue -> libusb's internal transfer locks
//     (libusb_submit_transfer, libusb_cancel_transfer are called under it)
//   LinuxDevice::claims_mutex_, LinuxInterface::claims_mutex_: leaves, no libusb call
//     under them.
// The completion callback takes Signal::mutex while libusb holds its event-handling lock;
// no thread of ours holds a Signal::mutex while calling into anything that takes that lock
// (libusb_close, libusb_release_interface, the event loop), so the two never cross.
// The event thread never drops a reference to a device, an interface or an endpoint, so
// it never has to join itself, and it never logs (a log sink may wait for the Python
// interpreter lock that the thread closing a device holds).
#include "usb/host_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>

#include "usb/log.hpp"
#include "usb/process_generation.hpp"

namespace norvo::usb {

Completion completion_from_libusb_error(int error) {
  Completion c;
  switch (error) {
    case LIBUSB_SUCCESS:
      break;
    case LIBUSB_ERROR_TIMEOUT:
      c = {TransferStatus::Cancelled, ETIMEDOUT, {}, 0};
      break;
    case LIBUSB_ERROR_PIPE:
      c = {TransferStatus::Stall, EPIPE, {}, 0};
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      c = {TransferStatus::Disconnected, ENODEV, {}, 0};
      break;
    case LIBUSB_ERROR_OVERFLOW:
      c = {TransferStatus::Fault, EOVERFLOW, {}, 0};
      break;
    case LIBUSB_ERROR_IO:
      c = {TransferStatus::Fault, EIO, {}, 0};
      break;
    case LIBUSB_ERROR_OTHER:
      c = {TransferStatus::Fault, 0, {}, 0};
      break;
    case LIBUSB_ERROR_INVALID_PARAM:
      c = {TransferStatus::InvalidArgument, EINVAL, {}, 0};
      break;
    case LIBUSB_ERROR_ACCESS:
      c = {TransferStatus::Unknown, EACCES, {}, 0};
      break;
    case LIBUSB_ERROR_NOT_FOUND:
      c = {TransferStatus::Unknown, ENOENT, {}, 0};
      break;
    case LIBUSB_ERROR_BUSY:
      c = {TransferStatus::Unknown, EBUSY, {}, 0};
      break;
    case LIBUSB_ERROR_INTERRUPTED:
      c = {TransferStatus::Unknown, EINTR, {}, 0};
      break;
    case LIBUSB_ERROR_NO_MEM:
      c = {TransferStatus::Unknown, ENOMEM, {}, 0};
      break;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      c = {TransferStatus::Unknown, ENOSYS, {}, 0};
      break;
    default:
      c = {TransferStatus::Unknown, 0, {}, 0};
      break;
  }
  return c;
}

Completion completion_from_libusb_status(int transfer_status) {
  Completion c;
  switch (transfer_status) {
    case LIBUSB_TRANSFER_COMPLETED:
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      c.status = TransferStatus::Cancelled;
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      c = {TransferStatus::Cancelled, ETIMEDOUT, {}, 0};
      break;
    case LIBUSB_TRANSFER_STALL:
      c = {TransferStatus::Stall, EPIPE, {}, 0};
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      c = {TransferStatus::Disconnected, ENODEV, {}, 0};
      break;
    case LIBUSB_TRANSFER_OVERFLOW:
      c = {TransferStatus::Fault, EOVERFLOW, {}, 0};
      break;
    case LIBUSB_TRANSFER_ERROR:
      c.status = TransferStatus::Fault;
      break;
    default:
      c.status = TransferStatus::Unknown;
      break;
  }
  return c;
}

bool netlink_refusal(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return false;
    default:
      return true;
  }
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a closing endpoint or an abandoned OUT transfer waits for its cancelled
// transfers before it gives them up (and leaks them).
constexpr auto kSettleBound = 2s;
// How long past its own time-out a control transfer waits before we cancel it ourselves;
// libusb normally cancels it at the time-out.
constexpr auto kControlGrace = 1s;

Clock::time_point deadline_after(Duration timeout) {
  const auto now = Clock::now();
  if (timeout <= Duration::zero()) return now;
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Waits until `ready` or the deadline; true when ready.
template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                Clock::time_point deadline, Pred ready) {
  return wait_interruptible(lock, cv, deadline, ready, {}) == WaitEnd::Ready;
}

// ---------------------------------------------------------------------------------------
// The process's libusb context and its event thread.

// Whether this process is refused the netlink uevent socket that libusb's hotplug monitor
// opens and binds; a shortage of descriptors or memory is no refusal.
bool netlink_uevent_refused() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return netlink_refusal(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's uevents, as the monitor listens
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  ::close(fd);
  return !bound && netlink_refusal(error);
}

class EventContext {
 public:
  // The live context, or a new one once any retired context has fully shut down.
  static HostResult<std::shared_ptr<EventContext>> acquire();

  ~EventContext() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(backoff_mutex_);
        stop_.store(true, std::memory_order_release);
      }
      backoff_cv_.notify_all();
      libusb_interrupt_event_handler(ctx_);
      thread_.join();
    }
    libusb_exit(ctx_);
  }

  libusb_context* get() const { return ctx_; }

 private:
  struct Registry {
    std::mutex mutex;
    std::condition_variable retired;
    std::weak_ptr<EventContext> current;  // guarded by mutex
    bool live = false;                    // guarded by mutex: a context exists
  };

  // The registry of this process generation: an older generation's is abandoned as it was
  // (its mutex may be held by a thread that does not exist in this process).
  static Registry& registry() {
    static PerProcess<Registry> registries;
    return registries.get();
  }

  explicit EventContext(libusb_context* ctx) : generation_(process_generation()), ctx_(ctx) {}

  // The deleter of the shared context: shuts it down, then lets a successor start. A
  // context inherited over fork() is leaked: its event thread and its libusb state belong
  // to the parent.
  static void retire(EventContext* context) {
    if (context->generation_ != process_generation()) return;
    delete context;
    Registry& reg = registry();
    {
      std::lock_guard<std::mutex> lock(reg.mutex);
      reg.live = false;
    }
    reg.retired.notify_all();
  }

  void run() {
    pthread_setname_np(pthread_self(), "norvo-usb-event");
    while (!stop_.load(std::memory_order_acquire)) {
      timeval tv{1, 0};
      const int rc = libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT) {
        // A persistent failure must not turn into a spin.
        std::unique_lock<std::mutex> lock(backoff_mutex_);
        backoff_cv_.wait_for(lock, 50ms, [&] { return stop_.load(std::memory_order_acquire); });
      }
    }
  }

  const std::uint64_t generation_;
  libusb_context* ctx_;
  std::atomic<bool> stop_{false};
  std::mutex backoff_mutex_;
  std::condition_variable backoff_cv_;
  std::thread thread_;
};

HostResult<std::shared_ptr<EventContext>> EventContext::acquire() {
  Registry& reg = registry();
  std::unique_lock<std::mutex> lock(reg.mutex);
  if (auto live = reg.current.lock()) return live;
  // One context per process: a retiring one finishes (its thread joined) first.
  reg.retired.wait(lock, [&] { return !reg.live; });

  // A plain context, device discovery left on where libusb can start it: in libusb 1.0.26
  // switching it off is process-wide and lasting (the option is kept for every later
  // context, and the Linux backend's flag is global), so other libusb users of the process
  // would find no devices. We use none of libusb's discovery: its bus scan and hotplug
  // monitor merely run beside the descriptors we wrap. Where the monitor cannot start (no
  // netlink socket allowed: a hardened service, some containers) the plain init fails, and
  // so would every other context's; only then is discovery switched off, and we retry. A
  // process short of descriptors or memory fails the plain init too, but that passes: a
  // probe of the socket tells the two apart.
  libusb_context* ctx = nullptr;
  int rc = libusb_init(&ctx);
  if (rc != LIBUSB_SUCCESS) {
    if (!netlink_uevent_refused()) {
      return HostError{fmt::format("libusb initialisation failed: {}", libusb_error_name(rc))};
    }
    NORVO_LOG(log::Level::Debug, log::kDeviceTarget,
              "libusb could not start device discovery ({}: {}); retrying with device "
              "discovery off",
              libusb_error_name(rc), libusb_strerror(rc));
    ctx = nullptr;
    const int option = libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    if (option != LIBUSB_SUCCESS) {
      return HostError{fmt::format(
          "libusb initialisation failed: {}; device discovery cannot be switched off: {}",
          libusb_error_name(rc), libusb_error_name(option))};
    }
    rc = libusb_init(&ctx);
    if (rc != LIBUSB_SUCCESS) {
      return HostError{fmt::format("libusb initialisation failed with device discovery off: {}",
                                   libusb_error_name(rc))};
    }
  }
  auto* raw = new EventContext(ctx);
  try {
    raw->thread_ = std::thread(&EventContext::run, raw);
  } catch (const std::system_error& e) {
    delete raw;
    return HostError{fmt::format("cannot start the USB event thread: {}", e.what())};
  }
  std::shared_ptr<EventContext> context(raw, &EventContext::retire);
  reg.live = true;
  reg.current = context;
  return context;
}

// ---------------------------------------------------------------------------------------
// Transfers in flight.

struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
};

struct Flight {
  const std::uint64_t generation = process_generation();
  libusb_transfer* transfer = nullptr;
  std::vector<std::uint8_t> buffer;  // the kernel's until `done`
  // Kept by the flight, so that a flight leaked in flight still finds its signal alive.
  std::shared_ptr<Signal> signal;
  // Guarded by signal->mutex; written by the completion callback.
  bool done = false;
  int status = LIBUSB_TRANSFER_COMPLETED;
  int actual_length = 0;

  ~Flight() {
    // An inherited transfer may be in flight on the parent's side of the descriptor.
    if (transfer != nullptr && generation == process_generation()) libusb_free_transfer(transfer);
  }
};

void LIBUSB_CALL on_flight_done(libusb_transfer* transfer) {
  auto* flight = static_cast<Flight*>(transfer->user_data);
  try {
    std::lock_guard<std::mutex> lock(flight->signal->mutex);
    flight->status = transfer->status;
    flight->actual_length = transfer->actual_length;
    flight->done = true;
    // Under the lock: a waiter may free the flight as soon as it can take the lock.
    flight->signal->cv.notify_all();
  } catch (...) {
    // Nothing may unwind into libusb.
  }
}

// A flight with a transfer and a zeroed buffer of `size` bytes; null when libusb has no
// transfer to give.
std::unique_ptr<Flight> make_flight(std::shared_ptr<Signal> signal, std::size_t size) {
  auto flight = std::make_unique<Flight>();
  flight->transfer = libusb_alloc_transfer(0);
  if (flight->transfer == nullptr) return nullptr;
  flight->buffer.resize(size);
  flight->signal = std::move(signal);
  return flight;
}

Completion refused(TransferStatus status, int error_code) {
  Completion c;
  c.status = status;
  c.error_code = error_code;
  return c;
}

// The completion of a done flight. IN data starts at `data_offset` in the buffer (the
// setup bytes precede it in a control transfer).
Completion completion_of(Flight& flight, bool in, std::size_t data_offset) {
  Completion c = completion_from_libusb_status(flight.status);
  const std::size_t room = flight.buffer.size() - std::min(flight.buffer.size(), data_offset);
  const std::size_t actual =
      std::min(room, static_cast<std::size_t>(std::max(flight.actual_length, 0)));
  c.transferred = actual;
  if (in) {
    if (data_offset == 0) {
      c.data = std::move(flight.buffer);
      c.data.resize(actual);
    } else {
      const auto first = flight.buffer.begin() + static_cast<std::ptrdiff_t>(data_offset);
      c.data.assign(first, first + static_cast<std::ptrdiff_t>(actual));
    }
  }
  return c;
}

// For a flight that is being given up: cancels it and waits, up to `deadline`, for it to
// come back. Returns the flight when it came back (safe to free), or releases it into a
// deliberate leak and returns null when it did not.
std::unique_ptr<Flight> settle(std::unique_ptr<Flight> flight, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(flight->signal->mutex);
  if (!flight->done) libusb_cancel_transfer(flight->transfer);
  if (wait_until(lock, flight->signal->cv, deadline, [&] { return flight->done; })) return flight;
  lock.unlock();
  (void)flight.release();
  return nullptr;
}

unsigned int libusb_timeout_ms(Duration timeout) {
  // libusb reads 0 as "no time-out"; anything shorter than a millisecond gets one.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (ms < 1) return 1;
  if (ms > static_cast<long long>(UINT_MAX)) return UINT_MAX;
  return static_cast<unsigned int>(ms);
}

// ---------------------------------------------------------------------------------------
// sysfs attributes.

std::optional<std::string> read_attribute(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || text.size() > 4096) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto is_space = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parse_hex16(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char ch : text) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

// A decimal 0..255.
std::optional<std::uint8_t> parse_dec8(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The record of one device directory; none when an identity attribute is missing or
// malformed. Bus number and address 0 name no device node.
std::optional<DeviceRecord> read_record(const std::string& root, const std::string& name) {
  DeviceRecord record;
  record.bus_id = name;
  record.sysfs_path = root + "/" + name;
  const auto vendor = read_attribute(record.sysfs_path, "idVendor");
  const auto product = read_attribute(record.sysfs_path, "idProduct");
  const auto bus = read_attribute(record.sysfs_path, "busnum");
  const auto address = read_attribute(record.sysfs_path, "devnum");
  if (!vendor || !product || !bus || !address) return std::nullopt;
  const auto vendor_id = parse_hex16(*vendor);
  const auto product_id = parse_hex16(*product);
  const auto bus_number = parse_dec8(*bus);
  const auto device_address = parse_dec8(*address);
  if (!vendor_id || !product_id || !bus_number || !device_address) return std::nullopt;
  if (*bus_number == 0 || *device_address == 0) return std::nullopt;
  record.vendor_id = *vendor_id;
  record.product_id = *product_id;
  record.bus_number = *bus_number;
  record.address = *device_address;
  if (auto serial = read_attribute(record.sysfs_path, "serial")) {
    // sysfs ends every value with a newline; the string itself is kept as it is.
    if (!serial->empty() && serial->back() == '\n') serial->pop_back();
    record.serial = std::move(*serial);
  }
  return record;
}

// ---------------------------------------------------------------------------------------
// Devices, interfaces, endpoints.

class LinuxInterface;

class LinuxDevice final : public UsbDevice, public std::enable_shared_from_this<LinuxDevice> {
 public:
  LinuxDevice(std::shared_ptr<EventContext> context, int fd, libusb_device_handle* handle,
              std::string node_path, std::string sysfs_path, std::string bus_id,
              std::uint8_t configuration)
      : generation_(process_generation()),
        context_(std::move(context)),
        fd_(fd),
        handle_(handle),
        node_path_(std::move(node_path)),
        sysfs_path_(std::move(sysfs_path)),
        bus_id_(std::move(bus_id)),
        configuration_(configuration) {}

  ~LinuxDevice() override {
    // The child's copy of an inherited descriptor is its own to close; the handle, and the
    // claims on the open file that it shares with the parent, are not.
    if (inherited()) {
      ::close(fd_);
      return;
    }
    // libusb does not own the descriptor it wrapped: it is closed after libusb is done.
    libusb_close(handle_);
    ::close(fd_);
  }

  // Opened by the parent of this forked process: nothing may be done with it here.
  bool inherited() const { return generation_ != process_generation(); }

  HostResult<std::shared_ptr<UsbInterface>> claim_interface(std::uint8_t number) override;
  Completion control(const SetupPacket& setup, std::span<const std::uint8_t> out, Duration timeout,
                     const WaitInterrupt& interrupt) override;
  Completion clear_halt(std::uint8_t endpoint) override {
    if (inherited()) return refused(TransferStatus::Disconnected, ENODEV);
    return completion_from_libusb_error(libusb_clear_halt(handle_, endpoint));
  }

  libusb_device_handle* handle() const { return handle_; }

  void forget_interface(std::uint8_t number) {
    std::lock_guard<std::mutex> lock(claims_mutex_);
    claimed_interfaces_.reset(number);
  }

 private:
  HostResult<std::vector<EndpointDescriptor>> read_endpoints(std::uint8_t number) const;

  const std::uint64_t generation_;
  std::shared_ptr<EventContext> context_;  // outlives the handle
  const int fd_;
  libusb_device_handle* const handle_;
  const std::string node_path_;
  const std::string sysfs_path_;
  const std::string bus_id_;
  const std::uint8_t configuration_;
  std::mutex claims_mutex_;
  std::bitset<256> claimed_interfaces_;  // guarded by claims_mutex_
};

class LinuxInterface final : public UsbInterface,
                             public std::enable_shared_from_this<LinuxInterface> {
 public:
  LinuxInterface(std::shared_ptr<LinuxDevice> device, std::uint8_t number,
                 std::vector<EndpointDescriptor> endpoints)
      : device_(std::move(device)), number_(number), endpoints_(std::move(endpoints)) {}

  ~LinuxInterface() override {
    // Releasing it would end the parent's claim.
    if (inherited()) return;
    libusb_release_interface(device_->handle(), number_);
    device_->forget_interface(number_);
  }

  bool inherited() const { return device_->inherited(); }

  std::uint8_t number() const override { return number_; }
  std::vector<EndpointDescriptor> endpoints() const override { return endpoints_; }
  HostResult<std::shared_ptr<BulkInEndpoint>> claim_bulk_in(std::uint8_t address) override;
  HostResult<std::shared_ptr<BulkOutEndpoint>> claim_bulk_out(std::uint8_t address) override;

  libusb_device_handle* handle() const { return device_->handle(); }

  void forget_endpoint(std::uint8_t address) {
    std::lock_guard<std::mutex> lock(claims_mutex_);
    claimed_endpoints_.reset(address);
  }

 private:
  // Checks the endpoint against the descriptors and reserves it; gives its packet size.
  HostResult<std::uint16_t> reserve(std::uint8_t address, bool in);

  const std::shared_ptr<LinuxDevice> device_;
  const std::uint8_t number_;
  const std::vector<EndpointDescriptor> endpoints_;
  std::mutex claims_mutex_;
  std::bitset<256> claimed_endpoints_;  // guarded by claims_mutex_
};

class LinuxBulkIn final : public BulkInEndpoint {
 public:
  LinuxBulkIn(std::shared_ptr<LinuxInterface> interface, std::uint8_t address,
              std::uint16_t max_packet_size)
      : interface_(std::move(interface)),
        address_(address),
        max_packet_size_(max_packet_size),
        signal_(std::make_shared<Signal>()) {}

  ~LinuxBulkIn() override {
    // Cancelling would cancel the parent's transfers; the flights leak themselves.
    if (interface_->inherited()) return;
    std::deque<std::unique_ptr<Flight>> flights;
    {
      std::lock_guard<std::mutex> lock(signal_->mutex);
      for (auto& flight : fifo_) {
        if (!flight->done) libusb_cancel_transfer(flight->transfer);
      }
      flights = std::move(fifo_);
    }
    const auto deadline = Clock::now() + kSettleBound;
    std::size_t lost = 0;
    for (auto& flight : flights) {
      if (!settle(std::move(flight), deadline)) ++lost;
    }
    if (lost != 0) {
      NORVO_LOG(log::Level::Warn, log::kHostTarget,
                "bulk IN endpoint 0x{:02X} closed with {} cancelled transfer(s) that never "
                "returned; their buffers are abandoned",
                address_, lost);
    }
    interface_->forget_endpoint(address_);
  }

  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return max_packet_size_; }

  TransferStatus submit(std::uint32_t size) override {
    if (size == 0 || size > static_cast<std::uint32_t>(INT_MAX)) {
      return TransferStatus::InvalidArgument;
    }
    if (interface_->inherited()) return TransferStatus::Disconnected;
    auto flight = make_flight(signal_, size);
    if (!flight) return TransferStatus::Unknown;
    libusb_fill_bulk_transfer(flight->transfer, interface_->handle(), address_,
                              flight->buffer.data(), static_cast<int>(size), on_flight_done,
                              flight.get(), 0);
    // Queued and submitted under one lock, so the FIFO keeps the kernel's order.
    std::lock_guard<std::mutex> lock(signal_->mutex);
    const int rc = libusb_submit_transfer(flight->transfer);
    if (rc != LIBUSB_SUCCESS) return completion_from_libusb_error(rc).status;
    fifo_.push_back(std::move(flight));
    return TransferStatus::Completed;
  }

  std::optional<Completion> wait_oldest(Duration timeout) override {
    std::unique_ptr<Flight> oldest;
    {
      std::unique_lock<std::mutex> lock(signal_->mutex);
      // An empty queue also waits out the time-out: a caller looping on it must not spin.
      if (!wait_until(lock, signal_->cv, deadline_after(timeout),
                      [&] { return !fifo_.empty() && fifo_.front()->done; })) {
        return std::nullopt;
      }
      oldest = std::move(fifo_.front());
      fifo_.pop_front();
    }
    return completion_of(*oldest, true, 0);
  }

  void cancel_all() override {
    if (interface_->inherited()) return;
    std::lock_guard<std::mutex> lock(signal_->mutex);
    for (auto& flight : fifo_) {
      if (!flight->done) libusb_cancel_transfer(flight->transfer);
    }
  }

  std::size_t outstanding() const override {
    std::lock_guard<std::mutex> lock(signal_->mutex);
    return fifo_.size();
  }

 private:
  const std::shared_ptr<LinuxInterface> interface_;
  const std::uint8_t address_;
  const std::uint16_t max_packet_size_;
  const std::shared_ptr<Signal> signal_;
  std::deque<std::unique_ptr<Flight>> fifo_;  // guarded by signal_->mutex; oldest first
};

class LinuxBulkOut;

class LinuxOutTransfer final : public OutTransfer {
 public:
  // A submission that was refused: complete from the start.
  explicit LinuxOutTransfer(Completion refusal) : result_(std::move(refusal)) {
    result_->submitted = false;
  }
  LinuxOutTransfer(std::shared_ptr<LinuxBulkOut> endpoint, std::unique_ptr<Flight> flight)
      : endpoint_(std::move(endpoint)), flight_(std::move(flight)) {}

  ~LinuxOutTransfer() override {
    if (!flight_ || inherited()) return;
    if (!settle(std::move(flight_), Clock::now() + kSettleBound)) {
      NORVO_LOG(log::Level::Warn, log::kHostTarget,
                "abandoned bulk OUT transfer did not return after cancellation; its buffer is "
                "abandoned");
    }
  }

  std::optional<Completion> wait(Duration timeout) override {
    if (!flight_) return result_;
    // Only the parent's event thread could complete a transfer that a forked child inherited
    // (a signal handler forked during the wait): the child stops waiting at once.
    if (inherited()) return refused(TransferStatus::Disconnected, ENODEV);
    std::unique_lock<std::mutex> lock(flight_->signal->mutex);
    if (!wait_until(lock, flight_->signal->cv, deadline_after(timeout),
                    [&] { return flight_->done; })) {
      return std::nullopt;
    }
    if (!result_) result_ = completion_of(*flight_, false, 0);
    return result_;
  }

  void cancel() override {
    if (!flight_ || inherited()) return;
    std::lock_guard<std::mutex> lock(flight_->signal->mutex);
    if (!flight_->done) libusb_cancel_transfer(flight_->transfer);
  }

 private:
  bool inherited() const;

  // Keeps the device handle open while the transfer may be in flight.
  const std::shared_ptr<LinuxBulkOut> endpoint_;
  std::unique_ptr<Flight> flight_;    // null for a refused submission
  std::optional<Completion> result_;  // guarded by flight_->signal->mutex when flight_
};

class LinuxBulkOut final : public BulkOutEndpoint,
                           public std::enable_shared_from_this<LinuxBulkOut> {
 public:
  LinuxBulkOut(std::shared_ptr<LinuxInterface> interface, std::uint8_t address,
               std::uint16_t max_packet_size)
      : interface_(std::move(interface)), address_(address), max_packet_size_(max_packet_size) {}

  ~LinuxBulkOut() override {
    if (!inherited()) interface_->forget_endpoint(address_);
  }

  bool inherited() const { return interface_->inherited(); }

  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return max_packet_size_; }

  std::unique_ptr<OutTransfer> submit(std::span<const std::uint8_t> data) override {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::make_unique<LinuxOutTransfer>(refused(TransferStatus::InvalidArgument, EINVAL));
    }
    if (inherited()) {
      return std::make_unique<LinuxOutTransfer>(refused(TransferStatus::Disconnected, ENODEV));
    }
    auto flight = make_flight(std::make_shared<Signal>(), data.size());
    if (!flight) {
      return std::make_unique<LinuxOutTransfer>(refused(TransferStatus::Unknown, ENOMEM));
    }
    std::copy(data.begin(), data.end(), flight->buffer.begin());
    libusb_fill_bulk_transfer(flight->transfer, interface_->handle(), address_,
                              flight->buffer.data(), static_cast<int>(data.size()), on_flight_done,
                              flight.get(), 0);
    const int rc = libusb_submit_transfer(flight->transfer);
    if (rc != LIBUSB_SUCCESS) {
      return std::make_unique<LinuxOutTransfer>(completion_from_libusb_error(rc));
    }
    return std::make_unique<LinuxOutTransfer>(shared_from_this(), std::move(flight));
  }

 private:
  const std::shared_ptr<LinuxInterface> interface_;
  const std::uint8_t address_;
  const std::uint16_t max_packet_size_;
};

bool LinuxOutTransfer::inherited() const { return endpoint_->inherited(); }

HostResult<std::uint16_t> LinuxInterface::reserve(std::uint8_t address, bool in) {
  const auto found =
      std::find_if(endpoints_.begin(), endpoints_.end(),
                   [&](const EndpointDescriptor& e) { return e.address == address; });
  if (found == endpoints_.end()) {
    return HostError{
        fmt::format("endpoint 0x{:02X} is not in the current alternate setting of interface {}",
                    address, number_)};
  }
  if ((found->attributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) {
    return HostError{fmt::format("endpoint 0x{:02X} is not a bulk endpoint", address)};
  }
  if (((address & LIBUSB_ENDPOINT_IN) != 0) != in) {
    return HostError{
        fmt::format("endpoint 0x{:02X} is not an {} endpoint", address, in ? "IN" : "OUT")};
  }
  std::lock_guard<std::mutex> lock(claims_mutex_);
  if (claimed_endpoints_.test(address)) {
    return HostError{fmt::format("endpoint 0x{:02X} is claimed already", address)};
  }
  claimed_endpoints_.set(address);
  return found->max_packet_size;
}

HostResult<std::shared_ptr<BulkInEndpoint>> LinuxInterface::claim_bulk_in(std::uint8_t address) {
  auto packet = reserve(address, true);
  if (!packet) return std::move(packet).error();
  return std::shared_ptr<BulkInEndpoint>(
      std::make_shared<LinuxBulkIn>(shared_from_this(), address, packet.value()));
}

HostResult<std::shared_ptr<BulkOutEndpoint>> LinuxInterface::claim_bulk_out(std::uint8_t address) {
  auto packet = reserve(address, false);
  if (!packet) return std::move(packet).error();
  return std::shared_ptr<BulkOutEndpoint>(
      std::make_shared<LinuxBulkOut>(shared_from_this(), address, packet.value()));
}

HostResult<std::vector<EndpointDescriptor>> LinuxDevice::read_endpoints(std::uint8_t number) const {
  libusb_config_descriptor* raw = nullptr;
  const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &raw);
  if (rc != LIBUSB_SUCCESS) {
    return HostError{fmt::format("cannot read the configuration descriptor of {}: {}", node_path_,
                                 libusb_error_name(rc))};
  }
  std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config(
      raw, libusb_free_config_descriptor);

  // usbfs keeps no alternate setting for us; sysfs knows the current one.
  std::uint8_t alternate = 0;
  const std::string interface_dir =
      fmt::format("{}/{}:{}.{}", sysfs_path_, bus_id_, configuration_, number);
  if (auto text = read_attribute(interface_dir, "bAlternateSetting")) {
    if (auto value = parse_dec8(*text)) alternate = *value;
  }

  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int j = 0; j < interface.num_altsetting; ++j) {
      const libusb_interface_descriptor& setting = interface.altsetting[j];
      if (setting.bInterfaceNumber != number || setting.bAlternateSetting != alternate) continue;
      std::vector<EndpointDescriptor> endpoints;
      for (int k = 0; k < setting.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& e = setting.endpoint[k];
        endpoints.push_back({e.bEndpointAddress, e.bmAttributes,
                             static_cast<std::uint16_t>(e.wMaxPacketSize & 0x7FF)});
      }
      return endpoints;
    }
  }
  return HostError{
      fmt::format("interface {} alternate setting {} is not in the active "
                  "configuration of {}",
                  number, alternate, node_path_)};
}

HostResult<std::shared_ptr<UsbInterface>> LinuxDevice::claim_interface(std::uint8_t number) {
  if (inherited()) {
    return HostError{fmt::format("{} was opened by the parent of this process", node_path_)};
  }
  {
    std::lock_guard<std::mutex> lock(claims_mutex_);
    // libusb would accept a second claim, and the first release would then end both.
    if (claimed_interfaces_.test(number)) {
      return HostError{fmt::format("interface {} is claimed already", number)};
    }
    claimed_interfaces_.set(number);
  }
  const int rc = libusb_claim_interface(handle_, number);
  if (rc != LIBUSB_SUCCESS) {
    forget_interface(number);
    return HostError{fmt::format("cannot claim interface {} of {}: {}", number, node_path_,
                                 libusb_error_name(rc))};
  }
  auto endpoints = read_endpoints(number);
  if (!endpoints) {
    libusb_release_interface(handle_, number);
    forget_interface(number);
    return std::move(endpoints).error();
  }
  return std::shared_ptr<UsbInterface>(
      std::make_shared<LinuxInterface>(shared_from_this(), number, std::move(endpoints.value())));
}

Completion LinuxDevice::control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                Duration timeout, const WaitInterrupt& interrupt) {
  // The parent's event thread would never complete a forked child's transfer.
  if (inherited()) return refused(TransferStatus::Disconnected, ENODEV);
  const bool in = (setup.request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!in && out.size() != setup.length) return refused(TransferStatus::InvalidArgument, EINVAL);
  // A time-out that has passed already sends nothing (libusb would read 0 as "forever").
  if (timeout <= Duration::zero()) return refused(TransferStatus::Cancelled, ETIMEDOUT);

  auto flight = make_flight(std::make_shared<Signal>(), LIBUSB_CONTROL_SETUP_SIZE + setup.length);
  if (!flight) return refused(TransferStatus::Unknown, ENOMEM);
  const auto setup_bytes = setup.bytes();
  std::copy(setup_bytes.begin(), setup_bytes.end(), flight->buffer.begin());
  if (!in) std::copy(out.begin(), out.end(), flight->buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
  libusb_fill_control_transfer(flight->transfer, handle_, flight->buffer.data(), on_flight_done,
                               flight.get(), libusb_timeout_ms(timeout));

  Signal& signal = *flight->signal;
  std::unique_lock<std::mutex> lock(signal.mutex);
  const int rc = libusb_submit_transfer(flight->transfer);
  if (rc != LIBUSB_SUCCESS) return completion_from_libusb_error(rc);
  const auto is_done = [&] { return flight->done; };
  const Duration patience =
      timeout > Duration::max() - kControlGrace ? Duration::max() : timeout + kControlGrace;
  // The interrupt is asked with the lock released: the event thread must be free to complete
  // the transfer meanwhile.
  if (wait_interruptible(lock, signal.cv, deadline_after(patience), is_done, interrupt) !=
      WaitEnd::Ready) {
    // A signal handler forked meanwhile: the parent's event thread completes the transfer,
    // and this child must leave it alone.
    if (inherited()) return refused(TransferStatus::Disconnected, ENODEV);
    libusb_cancel_transfer(flight->transfer);
    // The buffer is the kernel's until the transfer is back, however long that takes.
    while (!wait_until(lock, signal.cv, Clock::now() + 1s, is_done)) {
      NORVO_LOG(log::Level::Warn, log::kHostTarget,
                "cancelled control transfer due to timeout, but it has not yet returned");
    }
  }
  lock.unlock();
  return completion_of(*flight, in, LIBUSB_CONTROL_SETUP_SIZE);
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct LinuxHost::Impl {
  std::string sysfs_root;
  std::string dev_root;
};

LinuxHost::LinuxHost(std::string sysfs_root, std::string dev_root)
    : impl_(std::make_unique<Impl>(Impl{std::move(sysfs_root), std::move(dev_root)})) {}

LinuxHost::~LinuxHost() = default;

HostResult<std::vector<DeviceRecord>> LinuxHost::enumerate() {
  DIR* dir = ::opendir(impl_->sysfs_root.c_str());
  if (dir == nullptr) {
    return HostError{fmt::format("cannot read the USB device directory {}: {}", impl_->sysfs_root,
                                 std::strerror(errno))};
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Interface entries ("1-2:1.0") sit beside the devices.
    if (name.empty() || name.front() == '.' || name.find(':') != std::string_view::npos) {
      continue;
    }
    names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    return HostError{fmt::format("cannot read the USB device directory {}: {}", impl_->sysfs_root,
                                 std::strerror(read_error))};
  }

  std::vector<DeviceRecord> records;
  for (const auto& name : names) {
    if (auto record = read_record(impl_->sysfs_root, name)) records.push_back(std::move(*record));
  }
  std::sort(records.begin(), records.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
    if (a.bus_number != b.bus_number) return a.bus_number < b.bus_number;
    if (a.address != b.address) return a.address < b.address;
    return a.bus_id < b.bus_id;
  });
  return records;
}

HostResult<std::shared_ptr<UsbDevice>> LinuxHost::open(const DeviceRecord& record) {
  const std::string path = device_node_path(impl_->dev_root, record);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return HostError{fmt::format("cannot open {}: {}", path, std::strerror(errno))};

  auto context = EventContext::acquire();
  if (!context) {
    ::close(fd);
    return std::move(context).error();
  }
  libusb_device_handle* handle = nullptr;
  const int rc = libusb_wrap_sys_device(context.value()->get(), static_cast<intptr_t>(fd), &handle);
  if (rc != LIBUSB_SUCCESS) {
    ::close(fd);
    return HostError{fmt::format("cannot use {} as a USB device: {}", path, libusb_error_name(rc))};
  }

  // GET_CONFIGURATION first; sysfs knows it too when the device does not answer.
  int configuration = -1;
  if (libusb_get_configuration(handle, &configuration) != LIBUSB_SUCCESS) {
    configuration = -1;
    if (auto text = read_attribute(record.sysfs_path, "bConfigurationValue")) {
      // An unconfigured device shows an empty value.
      if (trimmed(*text).empty()) {
        configuration = 0;
      } else if (auto value = parse_dec8(*text)) {
        configuration = *value;
      }
    }
  }
  if (configuration < 0 || configuration > 255) {
    libusb_close(handle);
    ::close(fd);
    return HostError{fmt::format("cannot read the active configuration of {}", path)};
  }
  return std::shared_ptr<UsbDevice>(
      std::make_shared<LinuxDevice>(std::move(context.value()), fd, handle, path, record.sysfs_path,
                                    record.bus_id, static_cast<std::uint8_t>(configuration)));
}

}  // namespace norvo::usb
