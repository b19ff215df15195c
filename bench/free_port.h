// A free loopback port, printed for the bench scripts: bound once, then let go.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace qrv::bench {

// Prints the port and returns 0, or returns 1 when no port could be had.
inline int PrintFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace qrv::bench
