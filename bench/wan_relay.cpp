// qrv-wan-relay: a long link between two programs on one machine, for bench/wan.sh. It listens on
// 127.0.0.1 (a free port), forwards each connection to 127.0.0.1:TARGET, and gives both
// directions of the link a one-way delay of half the round trip and a rate: bytes queue behind
// each other as on a serial line, then travel for the delay. A new connection costs one round trip
// before its first byte goes on, as a TCP handshake does.
//   qrv-wan-relay TARGET_PORT RTT_MS RATE_MBIT
// Prints "listening on 127.0.0.1:PORT" and relays until killed. Faults come as lines on stdin:
//   cut N    cut every connection once N more bytes have reached the client
//   down     cut every connection now and drop each new one at once, until "up"
//   up       the link is back
//   count    print "delivered N": the bytes that reached the client so far
//
// What it does not do: loss (a relay between two TCP connections cannot drop a segment; each
// side's TCP sees a clean loopback), and the slow start of a TCP connection over the long round
// trip (each side's window opens at loopback speed). Both make a real link slower than this one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 8192;

// One direction of the link, shared by every connection: its transmitter sends one chunk after
// the other at the rate; each chunk then arrives the delay later.
class Link {
 public:
  Link(Clock::duration delay, double bytesPerSecond) : delay_(delay), bytesPerSecond_(bytesPerSecond) {}

  // When a chunk of `bytes` handed to the link now arrives at the far end.
  Clock::time_point Arrival(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point start = std::max(Clock::now(), transmitterFree_);
    transmitterFree_ = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
    return transmitterFree_ + delay_;
  }
  // What the link holds at most: what is in flight over the delay, and a router's buffer.
  size_t Capacity() const {
    const double inFlight = bytesPerSecond_ * std::chrono::duration<double>(delay_).count();
    return static_cast<size_t>(inFlight) + 64 * 1024;
  }

 private:
  std::mutex mutex_;
  const Clock::duration delay_;
  const double bytesPerSecond_;
  Clock::time_point transmitterFree_{};
};

struct Chunk {
  Clock::time_point arrival;
  std::vector<char> bytes;  // empty: the sender closed its side
};

// Bytes of one connection's direction on their way: the reader blocks while the link is full,
// so the sending program is held back as by a real bottleneck.
class Pipe {
 public:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}

  void Put(Chunk chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return held_ < capacity_ || closed_; });
    held_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  bool Take(Chunk* chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return false;
    *chunk = std::move(chunks_.front());
    chunks_.pop_front();
    held_ -= chunk->bytes.size();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  size_t held_ = 0;
  const size_t capacity_;
  bool closed_ = false;
};

// The faults the bench asks for, shared by every connection.
struct Faults {
  std::mutex mutex;
  std::set<int> live;  // both sockets of every relayed connection
  bool down = false;
  uint64_t delivered = 0;  // bytes that reached the client
  uint64_t cutAt = 0;      // 0: no cut asked for

  void CutAllLocked() {
    for (const int fd : live) shutdown(fd, SHUT_RDWR);
  }
  void Delivered(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered += bytes;
    if (cutAt != 0 && delivered >= cutAt) {
      cutAt = 0;
      CutAllLocked();
    }
  }
};
Faults g_faults;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Carries one direction: `from` to `to` over `link`; `toClient` counts what reaches the client.
void Carry(int from, int to, Link& link, bool toClient) {
  Pipe pipe(link.Capacity());
  std::thread deliver([&] {
    Chunk chunk;
    while (pipe.Take(&chunk)) {
      std::this_thread::sleep_until(chunk.arrival);
      if (chunk.bytes.empty()) {
        shutdown(to, SHUT_WR);
        return;
      }
      if (!WriteAll(to, chunk.bytes.data(), chunk.bytes.size())) {
        // The receiver is gone: stop the sender too.
        shutdown(from, SHUT_RD);
        pipe.Close();
        return;
      }
      if (toClient) g_faults.Delivered(chunk.bytes.size());
    }
  });
  for (;;) {
    std::vector<char> bytes(kChunkBytes);
    const ssize_t got = recv(from, bytes.data(), bytes.size(), 0);
    if (got <= 0) {
      pipe.Put(Chunk{link.Arrival(0), {}});
      break;
    }
    bytes.resize(static_cast<size_t>(got));
    const Clock::time_point arrival = link.Arrival(bytes.size());
    pipe.Put(Chunk{arrival, std::move(bytes)});
  }
  deliver.join();
}

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qrv-wan-relay TARGET_PORT RTT_MS RATE_MBIT\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  const auto rtt = std::chrono::microseconds(static_cast<long long>(std::atof(argv[2]) * 1000));
  const double bytesPerSecond = std::atof(argv[3]) * 1e6 / 8;
  if (target <= 0 || rtt.count() < 0 || bytesPerSecond <= 0) {
    std::fprintf(stderr, "qrv-wan-relay: bad arguments\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto up = std::make_shared<Link>(rtt / 2, bytesPerSecond);
  auto down = std::make_shared<Link>(rtt / 2, bytesPerSecond);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("qrv-wan-relay");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> lock(g_faults.mutex);
      if (line.rfind("cut ", 0) == 0) {
        g_faults.cutAt = g_faults.delivered + std::strtoull(line.c_str() + 4, nullptr, 10);
      } else if (line == "down") {
        g_faults.down = true;
        g_faults.CutAllLocked();
      } else if (line == "up") {
        g_faults.down = false;
      } else if (line == "count") {
        std::printf("delivered %llu\n", static_cast<unsigned long long>(g_faults.delivered));
        std::fflush(stdout);
      }
    }
  }).detach();

  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    bool linkDown = false;
    {
      std::lock_guard<std::mutex> lock(g_faults.mutex);
      linkDown = g_faults.down;
    }
    if (linkDown) {
      close(client);
      continue;
    }
    std::thread([client, target, rtt, up, down] {
      // The handshake's round trip, before the request can go on its way.
      std::this_thread::sleep_for(rtt);
      const int server = ConnectTo(target);
      if (server < 0) {
        close(client);
        return;
      }
      NoDelay(client);
      NoDelay(server);
      {
        std::lock_guard<std::mutex> lock(g_faults.mutex);
        g_faults.live.insert(client);
        g_faults.live.insert(server);
      }
      std::thread toServer([&] { Carry(client, server, *up, false); });
      Carry(server, client, *down, true);
      toServer.join();
      {
        std::lock_guard<std::mutex> lock(g_faults.mutex);
        g_faults.live.erase(client);
        g_faults.live.erase(server);
      }
      close(server);
      close(client);
    }).detach();
  }
}
