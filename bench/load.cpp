// qrv-load: loopback load on an update server for bench/load.sh; prints figures, never judges.
//   qrv-load free-port
//   qrv-load rate   HOST:PORT SERIAL PASSWORD SECONDS
//   qrv-load siege  HOST:PORT SERIAL PASSWORD IDLE TRICKLING SAMPLES
//   qrv-load fetch  HOST:PORT SERIAL PASSWORD FIRST COUNT      (POST get.php f=FIRST..)
//   qrv-load fetch  HOST:PORT - - PATH-PATTERN COUNT           (GET PATH-PATTERN % index)
// Every connection goes to the given loopback address; attackers use 127.0.0.2 as their source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Target {
  std::string host;
  int port = 0;
};

Target ParseTarget(const std::string& text) {
  Target t;
  size_t colon = text.rfind(':');
  t.host = text.substr(0, colon);
  t.port = std::atoi(text.c_str() + colon + 1);
  return t;
}

class Conn {
 public:
  Conn(const Target& target, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(target.port));
    ::inet_pton(AF_INET, target.host.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Conn() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one answer; keeps the body only when asked. Status 0 on failure or time-out.
  int Read(std::string* head, std::string* body, int timeoutMs = 30000) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) {
        return 0;
      }
    }
    std::string h = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t at = lower.find("\r\ncontent-length:");
    size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    while (buffer_.size() < length) {
      if (body) {
        body->append(buffer_);
      }
      length -= buffer_.size();
      buffer_.clear();
      if (!Fill(timeoutMs)) {
        return 0;
      }
    }
    if (body) {
      body->append(buffer_, 0, length);
    }
    buffer_.erase(0, length);
    if (head) {
      *head = h;
    }
    return h.size() > 12 ? std::atoi(h.c_str() + 9) : 0;
  }

 private:
  bool Fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
      return false;
    }
    char chunk[256 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string Post(const std::string& path, const std::string& body, const std::string& cookie, bool close = false) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: qrv-load\r\n";
  if (!cookie.empty()) {
    r += "Cookie: " + cookie + "\r\n";
  }
  if (close) {
    r += "Connection: close\r\n";
  }
  return r + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Logs in on `conn`; the session cookie, or empty.
std::string Login(Conn& conn, const std::string& serial, const std::string& password) {
  std::string head;
  if (!conn.Send(Post("/script/update.php", "serial=" + serial + "&pwd=" + password + "&clientversion=340", "")) ||
      conn.Read(&head, nullptr) != 200) {
    return {};
  }
  size_t at = head.find("QRVSESSION=");
  return at == std::string::npos ? std::string() : head.substr(at, head.find(';', at) - at);
}

int Rate(const Target& target, const std::string& serial, const std::string& password, double seconds) {
  Conn conn(target);
  std::string cookie = Login(conn, serial, password);
  if (cookie.empty()) {
    std::fprintf(stderr, "qrv-load: login failed\n");
    return 1;
  }
  // Index 0 is the small file of the repository load.sh builds.
  const std::string request = Post("/script/get.php", "f=0", cookie);
  long count = 0;
  auto start = Clock::now();
  while (Seconds(start) < seconds) {
    if (!conn.Send(request) || conn.Read(nullptr, nullptr) != 200) {
      std::fprintf(stderr, "qrv-load: keep-alive request failed\n");
      return 1;
    }
    ++count;
  }
  double keepAlive = count / Seconds(start);
  count = 0;
  start = Clock::now();
  const std::string closing = Post("/script/get.php", "f=0", cookie, true);
  while (Seconds(start) < seconds) {
    Conn fresh(target);
    if (!fresh.Ok() || !fresh.Send(closing) || fresh.Read(nullptr, nullptr) != 200) {
      std::fprintf(stderr, "qrv-load: new-connection request failed\n");
      return 1;
    }
    ++count;
  }
  double fresh = count / Seconds(start);
  std::printf("requests/s, one keep-alive connection: %.0f\n", keepAlive);
  std::printf("requests/s, a new connection each:     %.0f\n", fresh);
  return 0;
}

int Siege(const Target& target, const std::string& serial, const std::string& password, int idle, int trickling,
          int samples) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < idle; ++i) {
    held.push_back(std::make_unique<Conn>(target, "127.0.0.2"));
  }
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < trickling; ++i) {
    slow.push_back(std::make_unique<Conn>(target, "127.0.0.2"));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string request = "POST /script/update.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX: ";
    for (size_t at = 0; !stop; ++at) {
      for (auto& c : slow) {
        c->Send(at < request.size() ? request.substr(at, 1) : "x");
      }
      for (int i = 0; i < 40 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    Conn conn(target);
    std::string cookie = conn.Ok() ? Login(conn, serial, password) : std::string();
    if (cookie.empty() || !conn.Send(Post("/script/get.php", "f=0", cookie)) ||
        conn.Read(nullptr, nullptr, 10000) != 200) {
      ++failed;
      continue;
    }
    times.push_back(Seconds(start) * 1000);
  }
  stop = true;
  trickle.join();
  std::sort(times.begin(), times.end());
  std::printf(
      "normal client (login + one file) while %d idle and %d trickling connections are "
      "held: ",
      idle, trickling);
  if (times.empty()) {
    std::printf("no answer in %d tries\n", samples);
    return 0;
  }
  std::printf("median %.1f ms, worst %.1f ms, %d of %d unanswered\n", times[times.size() / 2], times.back(), failed,
              samples);
  return 0;
}

int Fetch(const Target& target, const std::string& serial, const std::string& password, const std::string& what,
          int count) {
  Conn conn(target);
  std::string cookie;
  bool protocol = serial != "-";
  if (protocol) {
    cookie = Login(conn, serial, password);
    if (cookie.empty()) {
      std::fprintf(stderr, "qrv-load: login failed\n");
      return 1;
    }
  }
  int first = protocol ? std::atoi(what.c_str()) : 0;
  uint64_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string request;
    if (protocol) {
      request = Post("/script/get.php", "f=" + std::to_string(first + i), cookie);
    } else {
      char path[512];
      std::snprintf(path, sizeof path, what.c_str(), i);
      request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    std::string body;
    if (!conn.Send(request) || conn.Read(nullptr, &body) != 200) {
      std::fprintf(stderr, "qrv-load: fetch %d failed\n", i);
      return 1;
    }
    bytes += body.size();
  }
  double s = Seconds(start);
  std::printf("%.3f s %.0f MiB/s %llu bytes\n", s, bytes / s / 1048576.0, static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "free-port") {
    return qrv::bench::PrintFreePort();
  }
  if (a.size() == 5 && a[0] == "rate") {
    return Rate(ParseTarget(a[1]), a[2], a[3], std::atof(a[4].c_str()));
  }
  if (a.size() == 7 && a[0] == "siege") {
    return Siege(ParseTarget(a[1]), a[2], a[3], std::atoi(a[4].c_str()), std::atoi(a[5].c_str()),
                 std::atoi(a[6].c_str()));
  }
  if (a.size() == 6 && a[0] == "fetch") {
    return Fetch(ParseTarget(a[1]), a[2], a[3], a[4], std::atoi(a[5].c_str()));
  }
  std::fprintf(stderr, "usage: see the head of bench/load.cpp\n");
  return 2;
}
