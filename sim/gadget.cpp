/*
 * Plays a full-speed USB device through Linux raw_gadget, so that a host sees a real adapter whose
 * behaviour comes from a firmware model. One thread answers ep0; once the host selects
 * configuration 1, it starts two IN writers and one OUT reader. Vendor requests and bulk OUT
 * payloads go to the model under fw_mutex_, and the chunks it produces are queued for the writers.
 * Text commands inject chunks, streams, stalls and control overrides, and read back logs and
 * counters. Where both locks are needed, fw_mutex_ is taken before a channel's mutex, and code
 * holding a channel mutex must not call into the firmware.
 */
#include "sim/gadget.hpp"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/raw_gadget.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

namespace norvo::sim::gadget {
namespace {

// Records per generated chunk: 1008 bytes, so one chunk ends one 1024-byte host transfer.
constexpr std::uint64_t kStreamRecordsPerChunk = 42;

// The line goes out in a single fprintf call, which locks stderr for its duration, so messages
// from the ep0, writer and reader threads do not mix within a line.
template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fprintf(stderr, "norvo_gadget: %s\n", text.c_str());
}

// Call this straight after the failing call, because a later library call may change errno.
std::string errno_text() { return std::strerror(errno); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// Needs two digits per byte: "0A1" is rejected for its odd length and "0G" because from_chars
// stops at the G. An empty string gives an empty vector, not an error.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// An empty chunk is written as "-" on the control channel.
std::optional<std::vector<std::uint8_t>> parse_chunk(const std::string& text) {
  if (text == "-") return std::vector<std::uint8_t>{};
  return parse_hex(text);
}

// The whole text must be a number: "12x", "-1", an empty string and values beyond 64 bits all give
// nullopt. A 0x prefix is skipped by hand in base 16, since from_chars does not accept one.
std::optional<std::uint64_t> parse_number(const std::string& text, int base = 10) {
  std::uint64_t value = 0;
  const char* begin = text.data();
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
  }
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  return value;
}

// Splits on runs of whitespace, so repeated blanks give no empty words. That is why an empty chunk
// needs a visible mark on the command line.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::uint64_t micros(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// One raw_gadget data transfer: ep0 or an endpoint handle, `data` sent (write requests)
// or filled (read requests). Returns the byte count, or -1 with errno.
ssize_t raw_io(int fd, unsigned long request, std::uint16_t ep, std::span<std::uint8_t> data,
               bool zero_packet = false) {
  // The ioctl takes one pointer to a header with the payload directly behind it, so both are laid
  // out in one temporary buffer and the payload is copied in before the call and out after it.
  std::vector<std::uint8_t> buffer(sizeof(usb_raw_ep_io) + data.size());
  auto* io = reinterpret_cast<usb_raw_ep_io*>(buffer.data());
  io->ep = ep;
  io->flags = zero_packet ? USB_RAW_IO_FLAGS_ZERO : 0;
  io->length = static_cast<std::uint32_t>(data.size());
  std::memcpy(buffer.data() + sizeof(usb_raw_ep_io), data.data(), data.size());
  const int rc = ::ioctl(fd, request, buffer.data());
  if (rc < 0) return -1;
  // The copy back is bounded by the caller's span, while the return value stays the count the
  // kernel gave.
  const std::size_t got = std::min<std::size_t>(static_cast<std::size_t>(rc), data.size());
  std::memcpy(data.data(), buffer.data() + sizeof(usb_raw_ep_io), got);
  return rc;
}

}  // namespace

// Ends the body and joins it; a second call finds nothing joinable and returns. The owner must set
// the body's stop condition first, because a signal only breaks the blocking call. It must not run
// on the thread itself, which would then wait for its own end.
void IoThread::stop() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The body may be about to enter its blocking call when a signal lands, so repeat it
  // until the body has seen one.
  while (!done_) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    // The wait releases the mutex, which lets the body report its end; after 5 ms without that
    // report the signal is sent again.
    ended_.wait_for(lock, std::chrono::milliseconds(5));
  }
  lock.unlock();
  thread_.join();
}

// Sends one signal and does not wait. It may land just before the blocking call and have no effect
// there, so a caller that needs a result has to repeat it, as pause_out() does.
void IoThread::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_) pthread_kill(thread_.native_handle(), SIGUSR1);
}

// Counts from the start of the stream instead of adding up intervals, so rounding does not build
// up. At 4000 records per second, record 10 is due 2.5 ms after the start. The lower bound of 1
// keeps a zero rate from dividing by zero.
Clock::time_point RxStream::due(std::uint64_t index) const {
  return start +
         std::chrono::nanoseconds(index * 1'000'000'000ULL / std::max<std::uint64_t>(rate, 1));
}

// The enabled endpoints of one configuration and the threads serving them.
struct GadgetAdapter::Endpoints {
  int fd = -1;
  std::array<int, 3> handles{-1, -1, -1};  // in the order of kEndpoints
  std::vector<std::unique_ptr<IoThread>> threads;

  // Threads go first, so none still uses a handle when it is disabled. Handles left at -1 are
  // skipped, which lets start_endpoints() drop a half-built object when enabling a later endpoint
  // fails.
  ~Endpoints() {
    threads.clear();
    for (int handle : handles) {
      if (handle >= 0) ::ioctl(fd, USB_RAW_IOCTL_EP_DISABLE, handle);
    }
  }
};

GadgetAdapter::GadgetAdapter(Options options) : options_(std::move(options)) {}

GadgetAdapter::~GadgetAdapter() { stop(); }

// Returns nothing on success and an error text otherwise. After a failure the descriptor may still
// be open; stop(), which the destructor also calls, closes it.
std::optional<std::string> GadgetAdapter::start() {
  fd_ = ::open(options_.device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return fmt::format("cannot open {}: {}", options_.device, errno_text());
  // Zeroed up front, so names cut to one byte less than the field still end in a null character.
  usb_raw_init init{};
  std::strncpy(reinterpret_cast<char*>(init.driver_name), options_.udc_driver.c_str(),
               UDC_NAME_LENGTH_MAX - 1);
  std::strncpy(reinterpret_cast<char*>(init.device_name), options_.udc_device.c_str(),
               UDC_NAME_LENGTH_MAX - 1);
  init.speed = USB_SPEED_FULL;
  if (::ioctl(fd_, USB_RAW_IOCTL_INIT, &init) != 0) {
    return fmt::format("cannot take UDC {}: {}", options_.udc_device, errno_text());
  }
  if (::ioctl(fd_, USB_RAW_IOCTL_RUN, 0) != 0) {
    return fmt::format("cannot start UDC {}: {}", options_.udc_device, errno_text());
  }
  // Started last, because the thread fetches events from fd_ at once and that needs a gadget that
  // is already running.
  ep0_thread_ = std::make_unique<IoThread>([this] { run_ep0(); });
  note("bound to {} as {:04X}:{:04X} serial {}", options_.udc_device, options_.identity.vendor_id,
       options_.identity.product_id, options_.identity.serial);
  return std::nullopt;
}

void GadgetAdapter::stop() {
  // The ep0 thread goes first because it is the one that enables endpoints; left running, it could
  // serve another SET_CONFIGURATION after the teardown below. The descriptor is closed last, since
  // disabling endpoints still needs it.
  if (ep0_thread_) {
    // Set before the signal: the interrupted fetch returns EINTR and the loop then tests this
    // flag.
    ep0_stop_.store(true);
    ep0_thread_->stop();
    ep0_thread_.reset();
  }
  stop_endpoints();
  // Closing the device unbinds the gadget: the host sees a disconnect, as on an unplug.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void GadgetAdapter::run_ep0() {
  // An event header followed by room for its data (a setup packet).
  alignas(usb_raw_event) std::uint8_t buffer[sizeof(usb_raw_event) + sizeof(usb_ctrlrequest)];
  auto* event = reinterpret_cast<usb_raw_event*>(buffer);
  while (!ep0_stop_.load()) {
    event->type = USB_RAW_EVENT_INVALID;
    // Each fetch overwrites the length with that of the event, which is 0 for a connect. Without
    // this reset the next setup packet would have no room.
    event->length = sizeof(usb_ctrlrequest);
    if (::ioctl(fd_, USB_RAW_IOCTL_EVENT_FETCH, event) != 0) {
      if (errno != EINTR) {
        note("fetching ep0 events: {}", errno_text());
        // Keeps a lasting error from turning the loop into a busy one. EINTR skips the pause, so a
        // stop is noticed at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    switch (event->type) {
      case USB_RAW_EVENT_CONNECT:
        note("connected");
        break;
      case USB_RAW_EVENT_CONTROL: {
        usb_ctrlrequest setup;
        std::memcpy(&setup, event->data, sizeof setup);
        handle_setup(setup);
        break;
      }
      default:
        break;
    }
  }
}

// Answers one setup packet with a reply, an acknowledgement or a stall. Cases that leave the
// switch by break reach the stall at the end, which is how unsupported standard requests are
// refused.
void GadgetAdapter::handle_setup(const usb_ctrlrequest& setup) {
  const std::uint16_t value = le16toh(setup.wValue);
  const std::uint16_t length = le16toh(setup.wLength);
  if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) {
    handle_vendor(setup);
    return;
  }
  if ((setup.bRequestType & USB_TYPE_MASK) != USB_TYPE_STANDARD) {
    stall_ep0();
    return;
  }
  switch (setup.bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
      // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
      // string 2.
      switch (value >> 8) {
        case USB_DT_DEVICE:
          reply_in(device_descriptor(options_.identity), length);
          return;
        case USB_DT_CONFIG:
          reply_in(configuration_descriptor(), length);
          return;
        case USB_DT_STRING:
          if (auto descriptor = string_descriptor(options_.identity, value & 0xFF)) {
            reply_in(*descriptor, length);
            return;
          }
          break;
        default:
          break;  // no qualifier: a full-speed device
      }
      break;
    case USB_REQ_SET_CONFIGURATION: {
      // Every configuration starts with freshly enabled endpoints.
      stop_endpoints();
      {
        // Cleared before the new value is judged, so a refused configuration leaves the device
        // unconfigured with its endpoints down, not in its former state.
        std::lock_guard<std::mutex> lock(state_mutex_);
        configured_ = false;
        configuration_ = 0;
      }
      // Endpoints are enabled before the status stage, so they are ready as soon as the host sees
      // the request succeed.
      if (value > 1 || (value == 1 && !start_endpoints())) {
        stall_ep0();
        return;
      }
      if (value == 1) {
        ::ioctl(fd_, USB_RAW_IOCTL_VBUS_DRAW, 50);
        ::ioctl(fd_, USB_RAW_IOCTL_CONFIGURE, 0);
      }
      // The acknowledgement runs for value 0 too, and that case ends here with the device
      // unconfigured. For value 1 the state below is set only after the host has its
      // acknowledgement, so wait-configured does not report a half-finished request.
      if (!ack_out() || value == 0) return;
      std::lock_guard<std::mutex> lock(state_mutex_);
      configured_ = true;
      configuration_ = 1;
      ++configurations_;
      state_changed_.notify_all();
      note("configured");
      return;
    }
    case USB_REQ_GET_CONFIGURATION: {
      std::uint8_t current = 0;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Copied out under the lock and sent after it, so a slow host does not hold up users of
        // state_mutex_.
        current = configuration_;
      }
      reply_in({&current, 1}, length);
      return;
    }
    case USB_REQ_SET_INTERFACE:
      if (value == 0) {
        ack_out();
        return;
      }
      break;
    case USB_REQ_GET_INTERFACE: {
      const std::uint8_t alternate = 0;
      reply_in({&alternate, 1}, length);
      return;
    }
    default:
      break;
  }
  stall_ep0();
}

void GadgetAdapter::handle_vendor(const usb_ctrlrequest& setup) {
  ControlSetup request;
  request.request_type = setup.bRequestType;
  request.request = setup.bRequest;
  request.value = le16toh(setup.wValue);
  request.index = le16toh(setup.wIndex);
  request.length = le16toh(setup.wLength);
  const bool in = request.is_in();
  // Rebuilds the eight setup bytes in wire order for the log, low byte first: a value of 0x1234
  // appears as 3412.
  const std::uint8_t raw[8] = {setup.bRequestType,
                               setup.bRequest,
                               static_cast<std::uint8_t>(request.value & 0xFF),
                               static_cast<std::uint8_t>(request.value >> 8),
                               static_cast<std::uint8_t>(request.index & 0xFF),
                               static_cast<std::uint8_t>(request.index >> 8),
                               static_cast<std::uint8_t>(request.length & 0xFF),
                               static_cast<std::uint8_t>(request.length >> 8)};

  std::optional<ControlOverride> action;
  {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    // The newest override for this request decides.
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
      // Walks from newest to oldest. With a one-use reply added first and a two-use stall added
      // later for the same request, the host gets two stalls, then the reply, then the firmware's
      // own answer.
      if (it->request != request.request || it->uses == 0) continue;
      // A copy, because the entry may be erased on the next line and the action is used after the
      // lock is released.
      action = *it;
      // The base of a reverse iterator points one element further on, so it is advanced first to
      // name the same entry. Erasing invalidates the iterator, hence the immediate break.
      if (--it->uses == 0) overrides_.erase(std::next(it).base());
      break;
    }
  }
  // A stall on request is decided before any data stage, so OUT requests with data can be
  // stalled too.
  if (action && action->kind == ControlOverride::Kind::Stall) {
    {
      std::lock_guard<std::mutex> lock(fw_mutex_);
      control_log_.push_back(to_hex(raw));
    }
    stall_ep0();
    return;
  }

  std::vector<std::uint8_t> out;
  if (!in && request.length > 0) {
    // Reading the data stage also completes the request for the host, so whatever is decided after
    // this can no longer refuse it.
    auto data = read_out(request.length);
    if (!data) return;
    out = std::move(*data);
  }
  {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    std::string entry = to_hex(raw);
    // A logged request is 16 hex digits, followed by a slash and the data if the host sent some.
    if (!out.empty()) entry += "/" + to_hex(out);
    control_log_.push_back(std::move(entry));
  }
  if (action && action->kind == ControlOverride::Kind::Delay) {
    // Sleeps without fw_mutex_, so bulk traffic and commands go on, but later control requests
    // wait and stop() has to sit out the delay. The firmware then handles the request as usual.
    std::this_thread::sleep_for(action->delay);
  }

  ControlResponse response;
  // A canned reply bypasses the firmware, so its state does not change.
  if (action && action->kind == ControlOverride::Kind::Reply) {
    response = ControlResponse::ok(action->reply);
  } else {
    // Held over both calls, so chunks caused by this request are queued before those of a later
    // one.
    std::lock_guard<std::mutex> lock(fw_mutex_);
    response = firmware_.handle_control(request, out);
    pump_firmware();
  }

  // The direction and length decide what the host still waits for: data for an IN request, nothing
  // for an OUT request with data, and a bare status stage for one without.
  if (in) {
    if (response.stall) {
      stall_ep0();
    } else {
      reply_in(response.data, request.length);
    }
  } else if (request.length > 0) {
    // The data stage is over by now; its status stage went with it.
    if (response.stall) note("cannot stall OUT request {} after its data stage", request.request);
  } else if (response.stall) {
    stall_ep0();
  } else {
    ack_out();
  }
}

bool GadgetAdapter::reply_in(std::span<const std::uint8_t> data, std::uint16_t length) {
  std::vector<std::uint8_t> reply(data.begin(),
                                  data.begin() + std::min<std::size_t>(data.size(), length));
  // A reply shorter than asked ends with a short packet, a zero-length one if need be.
  const bool zero = reply.size() < length;
  if (raw_io(fd_, USB_RAW_IOCTL_EP0_WRITE, 0, reply, zero) < 0) {
    note("ep0 reply: {}", errno_text());
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> GadgetAdapter::read_out(std::uint16_t length) {
  std::vector<std::uint8_t> data(length);
  const ssize_t n = raw_io(fd_, USB_RAW_IOCTL_EP0_READ, 0, data);
  if (n < 0) {
    note("ep0 data stage: {}", errno_text());
    return std::nullopt;
  }
  // The host may send less than it announced, so the vector shrinks to what arrived.
  data.resize(static_cast<std::size_t>(n));
  return data;
}

// A zero-length ep0 read completes the status stage of a request that has no data stage. It must
// not follow read_out(), which has already completed it.
bool GadgetAdapter::ack_out() {
  if (raw_io(fd_, USB_RAW_IOCTL_EP0_READ, 0, {}) < 0) {
    note("ep0 status stage: {}", errno_text());
    return false;
  }
  return true;
}

void GadgetAdapter::stall_ep0() {
  if (::ioctl(fd_, USB_RAW_IOCTL_EP0_STALL, 0) != 0) note("ep0 stall: {}", errno_text());
}

// Enables the endpoints in the order of kEndpoints, then starts a thread for each. An early return
// destroys the local object, which disables those already enabled.
bool GadgetAdapter::start_endpoints() {
  auto endpoints = std::make_unique<Endpoints>();
  endpoints->fd = fd_;
  for (std::size_t i = 0; i < std::size(kEndpoints); ++i) {
    usb_endpoint_descriptor descriptor = endpoint_descriptor(kEndpoints[i]);
    const int handle = ::ioctl(fd_, USB_RAW_IOCTL_EP_ENABLE, &descriptor);
    if (handle < 0) {
      note("cannot enable endpoint {:02X}: {}", kEndpoints[i], errno_text());
      return false;
    }
    endpoints->handles[i] = handle;
  }
  // stop_endpoints() leaves these flags set, so they are cleared before the threads start;
  // otherwise each thread would return at once. Queued chunks and an unfinished stream are kept
  // and continue under the new writers.
  out_stop_.store(false);
  for (InChannel* channel : {&rx_, &results_}) {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->stopping = false;
  }
  const int rx = endpoints->handles[0];
  const int out = endpoints->handles[1];
  const int results = endpoints->handles[2];
  // The order of the threads matters: pause_out() interrupts index 1 and expects the OUT reader
  // there.
  endpoints->threads.push_back(std::make_unique<IoThread>([this, rx] { run_in_writer(rx_, rx); }));
  endpoints->threads.push_back(std::make_unique<IoThread>([this, out] { run_out_reader(out); }));
  endpoints->threads.push_back(
      std::make_unique<IoThread>([this, results] { run_in_writer(results_, results); }));
  std::lock_guard<std::mutex> lock(endpoints_mutex_);
  endpoints_ = std::move(endpoints);
  return true;
}

void GadgetAdapter::stop_endpoints() {
  out_stop_.store(true);
  {
    // Taking the mutex after setting the flag closes the gap between the reader's test and its
    // wait, where a notification would be lost.
    std::lock_guard<std::mutex> lock(out_mutex_);
    out_changed_.notify_all();
  }
  for (InChannel* channel : {&rx_, &results_}) {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->stopping = true;
    channel->changed.notify_all();
  }
  // Moved out under the lock but destroyed after it, because joining can take a while and
  // pause_out() needs the same mutex. While pause_out() holds it, the threads it signals cannot be
  // destroyed.
  std::unique_ptr<Endpoints> gone;
  {
    std::lock_guard<std::mutex> lock(endpoints_mutex_);
    gone = std::move(endpoints_);
  }
  // Its destruction ends the threads (interrupting their transfers), then disables.
}

// Serves one IN endpoint. Under the channel mutex it picks one job, in the order stop, stall,
// queued chunk, stream; it performs the job unlocked, then takes the mutex again to record the
// result and wake waiters. A chunk whose write fails is not put back.
void GadgetAdapter::run_in_writer(InChannel& channel, int handle) {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    bool stall = false;
    std::uint64_t stream_records = 0;
    {
      std::unique_lock<std::mutex> lock(channel.mutex);
      for (;;) {
        if (channel.stopping) return;
        if (channel.stall_pending) {
          stall = true;
          channel.stall_pending = false;
          break;
        }
        if (!channel.chunks.empty()) {
          chunk = std::move(channel.chunks.front());
          channel.chunks.pop_front();
          break;
        }
        if (channel.stream) {
          RxStream& s = *channel.stream;
          const Clock::time_point now = Clock::now();
          if (now < s.due(s.sent)) {
            // Waits for the next record's time but wakes early on a notification, and starts over
            // so that a new stall or chunk goes ahead of the stream.
            channel.changed.wait_until(lock, s.due(s.sent));
            continue;
          }
          s.max_lag = std::max(s.max_lag, now - s.due(s.sent));
          const std::uint64_t elapsed_ns = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.start).count());
          const std::uint64_t due =
              std::min<std::uint64_t>(s.count, elapsed_ns * s.rate / 1'000'000'000ULL + 1);
          stream_records = std::min(due - s.sent, kStreamRecordsPerChunk);
          for (std::uint64_t i = s.sent; i < s.sent + stream_records; ++i) {
            RxRecord record;
            record.dlc = 8;
            // Each record carries its own index in the identifier, the data and the timestamp, so
            // a receiver can spot losses or reordering. The data is little-endian: index 258
            // starts with 02 01. The identifier keeps just the low 29 bits and so wraps first.
            record.id_word = 0x80000000u | static_cast<std::uint32_t>(i & 0x1FFFFFFF);
            for (int b = 0; b < 8; ++b) record.data[b] = static_cast<std::uint8_t>(i >> (8 * b));
            record.timestamp = i;
            std::vector<std::uint8_t> bytes = encode_rx_record(record);
            chunk.insert(chunk.end(), bytes.begin(), bytes.end());
          }
          break;
        }
        channel.changed.wait(lock);
      }
      // Set under the lock that took the chunk, so nobody sees an empty queue while the chunk is
      // still on its way out.
      channel.writing = true;
    }

    bool ok = true;
    if (stall) {
      // The host clears the halt with CLEAR_FEATURE, which dummy_hcd handles itself.
      if (::ioctl(fd_, USB_RAW_IOCTL_EP_SET_HALT, handle) != 0) {
        note("halting {:02X}: {}", channel.address, errno_text());
      }
    } else {
      // A chunk of whole packets is ended by a zero-length packet, as a real adapter does,
      // so the host's transfer completes instead of waiting for more.
      const bool zero = !chunk.empty() && chunk.size() % kPacketSize == 0;
      const ssize_t n =
          raw_io(fd_, USB_RAW_IOCTL_EP_WRITE, static_cast<std::uint16_t>(handle), chunk, zero);
      ok = n == static_cast<ssize_t>(chunk.size());
      if (!ok && errno != EINTR) note("writing {:02X}: {}", channel.address, errno_text());
    }

    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.writing = false;
    // Progress counts only after a complete write, so an interrupted stream resumes at the same
    // record. The stream is tested again because rx-stop may have dropped it during the write.
    if (ok && stream_records > 0 && channel.stream) {
      RxStream& s = *channel.stream;
      s.sent += stream_records;
      if (s.sent == s.count) {
        channel.last_stream = {s.sent, micros(Clock::now() - s.start), micros(s.max_lag)};
        channel.stream.reset();
      }
    }
    channel.changed.notify_all();
    // A failed write means the endpoint went away (reset, or our own stop); the next
    // configuration starts a new writer.
    if (!ok) return;
  }
}

// Reads transfers of up to 512 bytes and hands each to the firmware. The pause is tested before
// every read, so a pause set while unconfigured also holds for the next reader.
void GadgetAdapter::run_out_reader(int handle) {
  std::vector<std::uint8_t> buffer(512);
  while (!out_stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(out_mutex_);
      if (out_paused_) {
        // Tells pause_out() that no read is outstanding. It is true only while the reader waits
        // here.
        out_idle_ = true;
        out_changed_.notify_all();
        out_changed_.wait(lock, [&] { return !out_paused_ || out_stop_.load(); });
        out_idle_ = false;
        continue;
      }
    }
    const ssize_t n =
        raw_io(fd_, USB_RAW_IOCTL_EP_READ, static_cast<std::uint16_t>(handle), buffer);
    if (n < 0) {
      // An interrupt asks for a fresh look at the stop and pause flags, so the reader carries on
      // where a writer would end.
      if (errno == EINTR) continue;
      note("reading 02: {}", errno_text());
      return;
    }
    std::span<const std::uint8_t> payload(buffer.data(), static_cast<std::size_t>(n));
    // One lock covers the log and the firmware call, so the logged order is the order in which the
    // firmware saw the payloads.
    std::lock_guard<std::mutex> lock(fw_mutex_);
    out_log_.emplace_back(payload.begin(), payload.end());
    firmware_.handle_bulk_out(kTxOutEndpoint, payload);
    pump_firmware();
  }
}

// The caller must hold fw_mutex_. It moves what the firmware has produced into the two channels,
// so it has to follow each step that may produce output.
void GadgetAdapter::pump_firmware() {
  for (InChannel* channel : {&rx_, &results_}) {
    for (auto& chunk : firmware_.take_in(channel->address)) queue_chunk(*channel, std::move(chunk));
  }
}

void GadgetAdapter::queue_chunk(InChannel& channel, std::vector<std::uint8_t> chunk) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  channel.chunks.push_back(std::move(chunk));
  channel.changed.notify_all();
}

// Sleeps until the writer or a command reports a change that leaves the channel idle. On a timeout
// the lock is held again, so the reported queue length is consistent.
std::string GadgetAdapter::wait_idle(InChannel& channel, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  if (!channel.changed.wait_for(lock, timeout, [&] { return channel.idle(); })) {
    return fmt::format("error {:02X} still busy: {} chunks queued", channel.address,
                       channel.chunks.size());
  }
  return "ok";
}

std::string GadgetAdapter::control_override(const std::vector<std::string>& args) {
  // control REQUEST stall [USES] | control REQUEST reply HEX [USES] | control REQUEST delay MS
  // [USES]
  if (args.size() < 3) return "error usage: control REQUEST stall|reply HEX|delay MS [USES]";
  auto request = parse_number(args[1]);
  if (!request || *request > 255) return "error bad request code";
  ControlOverride o;
  o.request = static_cast<std::uint8_t>(*request);
  // Index of the optional use count, which moves on by one when the action has an argument. In
  // "control 5 delay 200 3", 200 is the delay, next becomes 4 and the override applies three
  // times; without the 3 it applies once.
  std::size_t next = 3;
  if (args[2] == "stall") {
    o.kind = ControlOverride::Kind::Stall;
  } else if (args[2] == "reply" && args.size() >= 4) {
    auto bytes = parse_chunk(args[3]);
    if (!bytes) return "error bad reply bytes";
    o.kind = ControlOverride::Kind::Reply;
    o.reply = std::move(*bytes);
    next = 4;
  } else if (args[2] == "delay" && args.size() >= 4) {
    auto ms = parse_number(args[3]);
    if (!ms) return "error bad delay";
    o.kind = ControlOverride::Kind::Delay;
    o.delay = std::chrono::milliseconds(*ms);
    next = 4;
  } else {
    return "error bad control action";
  }
  o.uses = 1;
  if (args.size() > next) {
    auto uses = parse_number(args[next]);
    if (!uses || *uses == 0) return "error bad use count";
    o.uses = *uses;
  }
  std::lock_guard<std::mutex> lock(fw_mutex_);
  overrides_.push_back(std::move(o));
  return "ok";
}

// Resuming returns at once. Pausing returns "ok" when the reader has confirmed that it waits, so a
// transfer the host sends afterwards stays unread.
std::string GadgetAdapter::pause_out(bool pause) {
  std::unique_lock<std::mutex> lock(out_mutex_);
  out_paused_ = pause;
  out_changed_.notify_all();
  if (!pause) return "ok";
  // A read already queued would still take the next transfer: interrupt it until the
  // reader sits in its pause (a bound for a hang only: the guest may be slow).
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!out_idle_ && Clock::now() < deadline) {
    // Released before endpoints_mutex_ is taken, so the two are not held together, and the reader
    // needs it to report that it is idle.
    lock.unlock();
    {
      std::lock_guard<std::mutex> endpoints(endpoints_mutex_);
      if (!endpoints_ || endpoints_->threads.size() < 2) return "ok";  // not configured
      endpoints_->threads[1]->interrupt();
    }
    lock.lock();
    // The signal may have come before the reader entered its read, so after 5 ms without a report
    // the loop sends another.
    out_changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return out_idle_; });
  }
  return out_idle_ ? "ok" : "error the OUT reader did not pause";
}

// Runs one line from the control channel and returns a reply that starts with "ok" or "error".
// Commands that wait block the caller; the unplug itself is left to the caller through the flag.
std::string GadgetAdapter::command(const std::string& line, bool& unplug) {
  const std::vector<std::string> args = split(line);
  if (args.empty()) return "error empty command";
  const std::string& name = args[0];
  auto channel_arg = [&](std::size_t i) -> InChannel* {
    if (args.size() <= i) return nullptr;
    if (args[i] == "81") return &rx_;
    if (args[i] == "83") return &results_;
    return nullptr;
  };
  // A missing or malformed time is not an error: it gives 5000 ms.
  auto ms_arg = [&](std::size_t i) {
    std::optional<std::uint64_t> v = args.size() > i ? parse_number(args[i]) : std::nullopt;
    return std::chrono::milliseconds(v.value_or(5000));
  };

  if (name == "wait-configured") {
    std::unique_lock<std::mutex> lock(state_mutex_);
    if (!state_changed_.wait_for(lock, ms_arg(1), [&] { return configured_; })) {
      return "error not configured";
    }
    // The count grows with each completed configuration, so a caller can tell a new one from the
    // one it already knew.
    return fmt::format("ok {}", configurations_);
  }
  if (name == "in") {
    // in 81|83 HEX...: each argument is one chunk.
    InChannel* channel = channel_arg(1);
    if (channel == nullptr || args.size() < 3) return "error usage: in 81|83 HEX...";
    std::vector<std::vector<std::uint8_t>> chunks;
    // Every argument is parsed before the first chunk is queued, so a bad one leaves the channel
    // untouched. "in 81 0102 -" queues a two-byte chunk and an empty one.
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto bytes = parse_chunk(args[i]);
      if (!bytes) return "error bad chunk";
      chunks.push_back(std::move(*bytes));
    }
    for (auto& chunk : chunks) queue_chunk(*channel, std::move(chunk));
    return "ok";
  }
  if (name == "rx-stream") {
    auto count = args.size() > 2 ? parse_number(args[1]) : std::nullopt;
    auto rate = args.size() > 2 ? parse_number(args[2]) : std::nullopt;
    if (!count || !rate || *rate == 0) return "error usage: rx-stream COUNT RATE";
    std::lock_guard<std::mutex> lock(rx_.mutex);
    if (rx_.stream) return "error a stream is running";
    RxStream stream;
    stream.count = *count;
    stream.rate = *rate;
    // The schedule runs from this moment even if no writer exists yet; records that fall due
    // meanwhile are sent as a backlog and show up in the lag.
    stream.start = Clock::now();
    rx_.stream = stream;
    rx_.changed.notify_all();
    return "ok";
  }
  if (name == "rx-stop") {
    // Ends a generated stream and drops what waits for 0x81 (a write in progress finishes).
    std::lock_guard<std::mutex> lock(rx_.mutex);
    rx_.stream.reset();
    rx_.chunks.clear();
    rx_.changed.notify_all();
    return "ok";
  }
  if (name == "stream-stats") {
    std::lock_guard<std::mutex> lock(rx_.mutex);
    if (rx_.stream) return fmt::format("error stream running ({} sent)", rx_.stream->sent);
    // Holds the last stream that ran to its full count. One ended by rx-stop leaves the earlier
    // figures in place.
    const RxStreamStats& s = rx_.last_stream;
    return fmt::format("ok sent={} elapsed_us={} max_lag_us={}", s.sent, s.elapsed_us,
                       s.max_lag_us);
  }
  if (name == "wait-idle") {
    InChannel* channel = channel_arg(1);
    if (channel == nullptr) return "error usage: wait-idle 81|83 [MS]";
    return wait_idle(*channel, ms_arg(2));
  }
  if (name == "stall") {
    InChannel* channel = channel_arg(1);
    if (channel == nullptr) return "error usage: stall 81|83";
    std::lock_guard<std::mutex> lock(channel->mutex);
    // A flag, not a queue: it goes ahead of waiting chunks, and two stalls requested before the
    // writer wakes halt the endpoint once.
    channel->stall_pending = true;
    channel->changed.notify_all();
    return "ok";
  }
  if (name == "control") return control_override(args);
  if (name == "controls") {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    std::string reply = "ok";
    // Reading does not clear the log, so each call returns the whole history; the same holds for
    // "out".
    for (const auto& entry : control_log_) reply += " " + entry;
    return reply;
  }
  if (name == "out") {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    std::string reply = "ok";
    for (const auto& payload : out_log_) reply += " " + (payload.empty() ? "-" : to_hex(payload));
    return reply;
  }
  if (name == "out-pause") {
    auto on = args.size() > 1 ? parse_number(args[1]) : std::nullopt;
    if (!on || *on > 1) return "error usage: out-pause 0|1";
    return pause_out(*on == 1);
  }
  if (name == "hold-results") {
    auto on = args.size() > 1 ? parse_number(args[1]) : std::nullopt;
    if (!on || *on > 1) return "error usage: hold-results 0|1";
    std::lock_guard<std::mutex> lock(fw_mutex_);
    // Only the flag changes here. Nothing moves to the IN endpoints until another step calls
    // pump_firmware().
    firmware_.state().hold_tx_results = *on == 1;
    return "ok";
  }
  if (name == "release-results") {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    // Read before the release, so the reply gives the number held when the command came.
    const std::size_t held = firmware_.held_tx_results().size();
    firmware_.release_tx_results();
    pump_firmware();
    return fmt::format("ok {}", held);
  }
  if (name == "state") {
    std::lock_guard<std::mutex> lock(fw_mutex_);
    const FirmwareState& s = firmware_.state();
    return fmt::format(
        "ok bus={} mode={} format={} transmitted={} dropped={} reset_can={} flush={} held={}",
        s.bus.state, s.mode, s.tx_result_format, s.frames_transmitted, s.frames_dropped,
        s.reset_can_count, s.flush_count, firmware_.held_tx_results().size());
  }
  if (name == "unplug") {
    unplug = true;
    return "ok";
  }
  return fmt::format("error unknown command {}", name);
}

}  // namespace norvo::sim::gadget
