/*
 * Runs the gadget program as a child process and drives it over a Unix socket, one command line
 * and one reply line at a time. Bringing a gadget up goes spawn, connect, wait for configuration,
 * wait for sysfs; each step needs the one before, and a failure is reported to the running test.
 * The waits poll through `eventually`, and each look at the bus enumerates afresh through the
 * single host(). A second child, this same binary, can hold an adapter: one pipe brings back its
 * "held" line, and closing the other tells it to end.
 */
#include "tests/kernel/gadget_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "usb/device.hpp"

extern char** environ;

namespace norvo::kernel {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Waits for the child to end within `limit`; kills it when it does not.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG, 0 means the child still runs. An error other than EINTR, such as ECHILD for a
    // child already collected, leaves nothing to wait for.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    // SIGKILL cannot be handled, so the second waitpid may block: it collects the child instead of
    // leaving a zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << pid << " did not end within " << limit.count() << " ms";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Spawns `argv` with stdin and stdout as given (-1: inherited) and stderr appended to the
// rig's gadget log when there is one.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so a pipe opened with O_CLOEXEC reaches
  // the child as descriptor 0 or 1 only.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (const char* logs = std::getenv("NORVO_RIG_LOGS")) {
    const std::string log = std::string(logs) + "/gadget.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the call; the null pointer ends the
  // list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

std::optional<usb::DeviceRecord> find_record(const std::string& serial) {
  auto records = host().enumerate();
  if (!records) return std::nullopt;
  for (const auto& record : records.value()) {
    if (record.serial == serial) return record;
  }
  return std::nullopt;
}

// Reads one line from `fd` within `limit`.
std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks in `pending` before waiting, so a line that is already there costs no poll. "held\nab"
    // returns "held" and leaves "ab" for the next call.
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the time left decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file or a read error gives up at once; an unfinished line is not returned.
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

usb::LinuxHost& host() {
  static usb::LinuxHost instance;
  return instance;
}

std::string next_serial() {
  static std::atomic<unsigned> counter{0};
  // The process id keeps test processes running side by side apart, and the counter separates
  // gadgets within one. Process 12345 starts with the digits 23450001.
  return fmt::format("{}H{:04}{:04}", usb::kSerialVendorPrefix, ::getpid() % 10000, ++counter);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  // An empty byte string needs a visible word, because commands and replies are split at spaces.
  return out.empty() ? "-" : out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs before the clock is read, so it is tried at least once even with a limit of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_attribute(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int open_descriptors_of(const std::string& path) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminator, so the length comes from `n`. Sockets and pipes give texts
    // like "socket:[123]" and do not match a path.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
  }
  ::closedir(dir);
  return count;
}

// A failure leaves pid_ at -1 or returns before record_ is set, and plugged() tests both. The
// socket path depends on the process alone, so one process should have one gadget at a time.
Gadget::Gadget(std::string serial)
    : serial_(std::move(serial)),
      control_path_(fmt::format("/run/norvo-gadget-{}.sock", ::getpid())) {
  const std::string program = env_or("NORVO_GADGET", "norvo_gadget");
  pid_ = spawn({program, "--serial", serial_, "--control", control_path_}, -1, -1);
  if (pid_ <= 0) return;
  if (!connect_control()) {
    ADD_FAILURE() << "the gadget's control socket " << control_path_ << " did not come up";
    return;
  }
  const std::string configured = command("wait-configured 60000");
  if (configured.rfind("ok", 0) != 0) {
    ADD_FAILURE() << "the host did not configure the gadget: " << configured;
    return;
  }
  // The gadget can be configured before sysfs and the device node show it, hence this separate
  // wait.
  if (!wait_enumerated(60000ms)) ADD_FAILURE() << "sysfs does not list the gadget " << serial_;
}

Gadget::~Gadget() {
  if (pid_ > 0) unplug();
}

std::string Gadget::interface_dir() const {
  // sysfs names an interface directory bus id, configuration, interface: device 1-1 gives
  // "1-1/1-1:1.0". Needs record_ to be set.
  return fmt::format("{}/{}:1.0", record_->sysfs_path, record_->bus_id);
}

bool Gadget::connect_control() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, control_path_.c_str(), sizeof address.sun_path - 1);
  return eventually(
             [&] {
               int status = 0;
               // This waitpid has collected the child, so pid_ is cleared to keep it from being
               // signalled or reaped again. The true only stops the polling; the test of fd_ at
               // the end turns it into a failure.
               if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = -1;
                 return true;  // ended: give up at once
               }
               const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
               if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                 fd_ = fd;
                 return true;
               }
               ::close(fd);
               return false;
             },
             60000ms) &&
         fd_ >= 0;
}

bool Gadget::wait_enumerated(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Must come first: both paths below are built from record_, and the && keeps them from
        // being built when it is empty.
        record_ = find_record(serial_);
        struct stat st {};
        return record_ && ::stat(interface_dir().c_str(), &st) == 0 &&
               ::stat(node_path().c_str(), &st) == 0;
      },
      limit);
}

std::string Gadget::command(const std::string& line) {
  if (fd_ < 0) return "error no control connection";
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a gadget that has gone into an error return; a SIGPIPE would end the whole
  // test binary.
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return "error cannot send to the gadget";
  }
  std::string pending;
  auto reply = read_line(fd_, pending, 90000ms);
  return reply ? *reply : "error no reply from the gadget";
}

std::vector<std::string> Gadget::ok(const std::string& line) {
  const std::string reply = command(line);
  std::istringstream in(reply);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0] != "ok") {
    ADD_FAILURE() << "gadget command '" << line << "' answered: " << reply;
    return {};
  }
  // "ok 01AB 02" gives {"01AB", "02"}.
  words.erase(words.begin());
  return words;
}

std::vector<std::string> Gadget::wait_out(std::size_t count) {
  std::vector<std::string> payloads;
  // Each poll replaces the whole list, so after a time-out the caller still gets what did arrive
  // and can compare it.
  eventually([&] { return (payloads = ok("out")).size() >= count; }, 30000ms);
  return payloads;
}

void Gadget::unplug() {
  if (pid_ <= 0) return;
  if (fd_ >= 0) {
    (void)command("unplug");
    ::close(fd_);
    fd_ = -1;
  } else {
    ::kill(pid_, SIGTERM);
  }
  reap(pid_, 30000ms);
  pid_ = -1;
  // record_ stays set after the unplug, so node_path() keeps working.
  if (record_ && !eventually([&] { return !find_record(serial_); }, 30000ms)) {
    ADD_FAILURE() << "the unplugged gadget " << serial_ << " is still listed";
  }
}

AdapterHolder::AdapterHolder(const std::string& serial) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the parent's ends out of the child. If the child inherited the write end of
  // its own stdin, it would never see end of file there.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  // The child's ends are closed here right after the spawn, so that a child that dies early shows
  // as end of file in read_line and not as a 60 s wait.
  pid_ = spawn({self, "--hold-adapter", serial}, to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  to_child_ = to_child[1];
  std::string pending;
  auto line = read_line(from_child[0], pending, 60000ms);
  ::close(from_child[0]);
  holding_ = line && *line == "held";
  if (!holding_)
    ADD_FAILURE() << "the second process does not hold the adapter: "
                  << line.value_or("(no answer)");
}

AdapterHolder::~AdapterHolder() {
  // Must come before the reap: end of file on stdin is what makes the child leave its loop.
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) reap(pid_, 30000ms);
}

int hold_adapter_main(const std::string& serial) {
  auto record = find_record(serial);
  if (!record) {
    std::printf("failed: %s is not listed\n", serial.c_str());
    return 1;
  }
  auto device = usb::open_device(host(), *record, serial);
  if (!device) {
    std::printf("failed: %s\n", device.error().display().c_str());
    return 1;
  }
  std::printf("held\n");
  // Stdout is a pipe here and therefore fully buffered; without the flush the parent would not see
  // "held" while the adapter is held.
  std::fflush(stdout);
  char byte;
  // Bytes are ignored; end of file or an error ends the loop. `device` lives until the return,
  // which is what holds the adapter.
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace norvo::kernel
