// POSIX sockets for the scripted responder.
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrv::test::rawsock {

Handle ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return kInvalid;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return kInvalid;
  }
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return kInvalid;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// poll also reports a hang-up or socket error as ready, so 1 may mean that the next Receive
// returns 0 or a negative value rather than data.
int WaitReadable(Handle h, int milliseconds) {
  pollfd entry{};
  entry.fd = static_cast<int>(h);
  entry.events = POLLIN;
  const int ready = poll(&entry, 1, milliseconds);
  if (ready < 0) {
    return -1;
  }
  return ready > 0 ? 1 : 0;
}

Handle Accept(Handle listener) {
  const int fd = accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kInvalid : fd;
}

long Receive(Handle h, char* buffer, size_t size) {
  return static_cast<long>(recv(static_cast<int>(h), buffer, size, 0));
}

// send may take only part of the data, so the loop advances by what was accepted; a size of 0
// gives true without touching the socket.
bool SendAll(Handle h, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail here instead of raising SIGPIPE, which would
    // end the test process by default.
    const ssize_t sent = send(static_cast<int>(h), data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void Close(Handle h) {
  if (h != kInvalid) {
    close(static_cast<int>(h));
  }
}

}  // namespace qrv::test::rawsock
