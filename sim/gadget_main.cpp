// norvo_gadget: serves one NORVO adapter on the dummy UDC (through /dev/raw-gadget) until
// the control channel says "unplug" or a SIGTERM/SIGINT arrives; either way the device
// leaves the bus and the program ends.
//
//   norvo_gadget [--serial SERIAL] [--device /dev/raw-gadget] [--control SOCKET]
//
// The control channel is a Unix stream socket taking one command a line and answering
// each with one line, "ok ..." or "error ..." (commands in GadgetAdapter::command).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/gadget.hpp"
#include "usb/device.hpp"

namespace {

using norvo::sim::gadget::GadgetAdapter;

void ignore_signal(int) {}

void usage() {
  std::fprintf(stderr,
               "usage: norvo_gadget [--serial SERIAL] [--device PATH] [--control SOCKET]\n");
}

bool send_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one client until it hangs up; true when the adapter is to go away (unplug
// command or termination signal).
bool serve(GadgetAdapter& adapter, int client, int signal_fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[1].revents != 0) return true;
    ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      bool unplug = false;
      const std::string reply = adapter.command(line, unplug);
      const bool sent = send_line(client, reply);
      if (unplug) return true;
      if (!sent) return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  norvo::sim::gadget::Options options;
  options.identity.serial = std::string(norvo::usb::kSerialVendorPrefix) + "H0000001";
  std::string control_path = "/run/norvo-gadget.sock";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    if (arg == "--serial") {
      options.identity.serial = argv[++i];
    } else if (arg == "--device") {
      options.device = argv[++i];
    } else if (arg == "--control") {
      control_path = argv[++i];
    } else {
      usage();
      return 2;
    }
  }

  // SIGUSR1 only interrupts blocking raw_gadget calls; termination signals are read from a
  // signalfd by this thread, so every other thread has them blocked.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
  sigaction(SIGUSR1, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  const int signal_fd = signalfd(-1, &termination, SFD_CLOEXEC);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (control_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "norvo_gadget: control path too long\n");
    return 2;
  }
  std::memcpy(address.sun_path, control_path.c_str(), control_path.size() + 1);
  ::unlink(control_path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::fprintf(stderr, "norvo_gadget: cannot listen on %s: %s\n", control_path.c_str(),
                 std::strerror(errno));
    return 1;
  }

  GadgetAdapter adapter(options);
  if (auto failure = adapter.start()) {
    std::fprintf(stderr, "norvo_gadget: %s\n", failure->c_str());
    ::unlink(control_path.c_str());
    return 1;
  }

  for (bool done = false; !done;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    done = serve(adapter, client, signal_fd);
    ::close(client);
  }

  adapter.stop();
  ::close(listener);
  ::unlink(control_path.c_str());
  std::fprintf(stderr, "norvo_gadget: unplugged\n");
  return 0;
}
