#include "http/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrv::server {

bool ListenOn(const std::string& host, int wanted, const char* role, int* fd, int* port, std::string* error) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(wanted) + " (" + role + "): ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(wanted);
  if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
    *error = where + ::gai_strerror(failed);
    return false;
  }
  int lastError = 0;
  for (addrinfo* a = found; a && *fd < 0; a = a->ai_next) {
    int candidate = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (candidate < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(candidate, a->ai_addr, a->ai_addrlen) != 0 || ::listen(candidate, SOMAXCONN) != 0) {
      lastError = errno;
      ::close(candidate);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(candidate, reinterpret_cast<sockaddr*>(&bound), &length);
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *fd = candidate;
  }
  ::freeaddrinfo(found);
  if (*fd < 0) {
    *error = where + (lastError != 0 ? std::strerror(lastError) : "no address to bind");
    return false;
  }
  return true;
}

}  // namespace qrv::server
