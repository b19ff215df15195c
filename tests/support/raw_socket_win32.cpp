// Winsock for the scripted responder.
#include "support/raw_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace qrv::test::rawsock {
namespace {

// Winsock must be started once per process before the first socket.
bool Started() {
  // The static's initialiser runs once even when threads race to it, and its result is kept: after
  // a failed WSAStartup, later calls to ListenLoopback return kInvalid without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET AsSocket(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

Handle ListenLoopback(int* port) {
  if (!Started()) {
    return kInvalid;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return kInvalid;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // The port is still 0 here, which makes bind pick a free one. The real number exists only after
  // bind, so getsockname reads it back below.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    closesocket(s);
    return kInvalid;
  }
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(s);
    return kInvalid;
  }
  *port = ntohs(address.sin_port);
  return static_cast<Handle>(s);
}

int WaitReadable(Handle h, int milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(AsSocket(h), &set);
  timeval wait{};
  wait.tv_sec = milliseconds / 1000;
  // The remainder becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000. A wait of 0 ms
  // makes select a plain poll.
  wait.tv_usec = (milliseconds % 1000) * 1000;
  // Winsock ignores the first argument, so 0 will do here.
  const int ready = select(0, &set, nullptr, nullptr, &wait);
  if (ready == SOCKET_ERROR) {
    return -1;
  }
  return ready > 0 ? 1 : 0;
}

Handle Accept(Handle listener) {
  const SOCKET s = accept(AsSocket(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

long Receive(Handle h, char* buffer, size_t size) { return recv(AsSocket(h), buffer, static_cast<int>(size), 0); }

bool SendAll(Handle h, const char* data, size_t size) {
  while (size > 0) {
    const int sent = send(AsSocket(h), data, static_cast<int>(size), 0);
    // send may take only part of the data, so the loop moves on by what went out. An error or a
    // closed peer ends it with false, perhaps after some bytes were sent.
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
    closesocket(AsSocket(h));
  }
}

}  // namespace qrv::test::rawsock
