// LD_PRELOAD shim for the rig: a process where netlink sockets are not allowed, as under
// systemd's RestrictAddressFamilies or in some containers. socket(AF_NETLINK, ...) fails
// with EAFNOSUPPORT; every other call goes to the C library's socket().
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

using SocketFn = int (*)(int, int, int);

}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
  if (domain == AF_NETLINK) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  static const auto real = reinterpret_cast<SocketFn>(::dlsym(RTLD_NEXT, "socket"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(domain, type, protocol);
}
