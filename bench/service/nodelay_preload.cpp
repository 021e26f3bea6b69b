// Loaded into a server (LD_PRELOAD), turns Nagle's algorithm off on every
// socket it accepts, to show what a server that writes an answer in more
// than one piece loses waiting on the client's delayed acknowledgement.
// A measuring aid only, never part of the product.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

int no_delay(int fd) {
  if (fd >= 0) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

extern "C" int accept(int s, sockaddr* a, socklen_t* l) {
  using Fn = int (*)(int, sockaddr*, socklen_t*);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "accept"));
  return no_delay(next(s, a, l));
}

extern "C" int accept4(int s, sockaddr* a, socklen_t* l, int flags) {
  using Fn = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "accept4"));
  return no_delay(next(s, a, l, flags));
}
