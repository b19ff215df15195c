// The per-connection bounds of one listening address: connections per client address, a
// request's header deadline and body floor rate, and the sweep that enforces them.
#include <microhttpd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "http/connection_info.h"
#include "http/service.h"

namespace qrv::server {

void HttpService::Opened(MHD_Connection* connection) {
  Link link;
  link.fd = ConnectionFd(connection);
  link.address = ClientAddress(connection);
  link.waitingSince = Clock::now();
  std::lock_guard<std::mutex> lock(linksMutex_);
  // Counted here rather than by the library so that a trusted front, which carries many
  // devices on connections of its own address, can be let past the bound.
  const auto& exempt = config_.exemptAddresses;
  if (config_.maxConnectionsPerAddress > 0 && std::find(exempt.begin(), exempt.end(), link.address) == exempt.end() &&
      ++perAddress_[link.address] > config_.maxConnectionsPerAddress && link.fd >= 0) {
    Cut(link);
  }
  links_[connection] = link;
}

void HttpService::Closed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(linksMutex_);
  auto link = links_.find(connection);
  if (link == links_.end()) {
    return;
  }
  auto count = perAddress_.find(link->second.address);
  if (count != perAddress_.end() && --count->second == 0) {
    perAddress_.erase(count);
  }
  links_.erase(link);
}

void HttpService::RequestStarted(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(linksMutex_);
  auto link = links_.find(connection);
  if (link != links_.end()) {
    link->second.inRequest = true;
    link->second.bodyBytes = 0;
    link->second.windowBytes = 0;
    link->second.windowStart = Clock::now();
  }
}

void HttpService::BodyArrived(MHD_Connection* connection, size_t bytes) {
  std::lock_guard<std::mutex> lock(linksMutex_);
  auto link = links_.find(connection);
  if (link != links_.end()) {
    link->second.bodyBytes += bytes;
  }
}

void HttpService::RequestComplete(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(linksMutex_);
  auto link = links_.find(connection);
  if (link != links_.end()) {
    link->second.complete = true;
  }
}

void HttpService::RequestEnded(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(linksMutex_);
  auto link = links_.find(connection);
  if (link == links_.end()) {
    return;
  }
  link->second.inRequest = false;
  link->second.complete = false;
  link->second.waitingSince = Clock::now();
  // A client that has closed its side sends no further request; ending the connection now
  // frees it at once instead of at the header deadline.
  if (link->second.fd >= 0 && PeerEnded(link->second.fd)) {
    Cut(link->second);
  }
}

bool HttpService::PeerEnded(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Shutting the socket down lets the library close the connection as it does any that the peer ended.
void HttpService::Cut(Link& link) {
  ::shutdown(link.fd, SHUT_RDWR);
  link.fd = -1;
}

// The library's time-out counts silence only, so a client sending a byte now and then would hold
// its connection for ever: a request's headers get a deadline, and its body a floor rate. And the
// library may miss a client's end of stream that came with its last bytes, so a request the
// client can no longer finish is looked for here too; seen at two sweeps in a row, so that a
// request whose last bytes have just been read is not taken for one.
void HttpService::Sweep() {
  if (draining_.load()) {
    return;
  }
  auto now = Clock::now();
  auto deadline = std::chrono::seconds(config_.headerDeadlineSeconds);
  auto window = std::chrono::seconds(config_.bodyWindowSeconds);
  uint64_t floor = uint64_t{config_.bodyFloorBytesPerSecond} * config_.bodyWindowSeconds;
  std::lock_guard<std::mutex> lock(linksMutex_);
  for (auto& [connection, link] : links_) {
    if (link.fd < 0 || link.complete) {
      continue;
    }
    bool ended = PeerEnded(link.fd);
    if (ended && link.ended) {
      Cut(link);
      continue;
    }
    link.ended = ended;
    if (!link.inRequest && config_.headerDeadlineSeconds > 0 && now - link.waitingSince > deadline) {
      Cut(link);
    } else if (link.inRequest && floor > 0 && now - link.windowStart >= window) {
      if (link.bodyBytes - link.windowBytes < floor) {
        Cut(link);
      }
      link.windowStart = now;
      link.windowBytes = link.bodyBytes;
    }
  }
}

}  // namespace qrv::server
