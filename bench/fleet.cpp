// qrv-fleet: a fleet of devices on loopback for bench/fleet.sh; prints figures, never judges.
//   qrv-fleet free-port
//   qrv-fleet devices HOST:PORT DEVICES.csv N [options]   log in, fetch every listed file, f=-1
//   qrv-fleet static  HOST:PORT LIST N [options]          GET every file of LIST from a web server
//   qrv-fleet burst   HOST:PORT DEVICES.csv N [options]   N logins released at once
// DEVICES.csv holds `serial,password` lines; device i is line i. LIST holds `path size md5hex`
// lines (path as in the URL, without the leading /). Options:
//   --stagger-ms MS   devices start spread over MS and run straight through (no barrier
//                     between login and files); without it every device logs in, then all fetch
//                     their files together and files/s is taken over that phase alone
//   --delay-ms MS     a pause after each file, as a slow card would cause
//   --rounds R        each device fetches its list R times over (default 1), for short runs
//   --cards FILE      one line per device: serial, outcome, card digest, files listed, fetched
//   --timeout-s S     the longest wait for one answer (default 60)
//   --shared-address  every device connects from 127.0.0.1 (default: device i from its own
//                     loopback address 127.1.x.y, as the PCs of a fleet are distinct hosts)
// Each device is one thread with one keep-alive connection, reopened only when the other side
// closed it, and a request that met a closed reused connection is sent again once (as libcurl
// does). Every file answer is checked as the updater checks it, and more strictly: status 200,
// "BF" first, content length equal to the listed size, MD5 equal to the listed digest. A device
// stops at its first error. The card digest is the MD5 of the byte-wise sorted lines
// "NAME<TAB>md5hex\n" of the files the device fetched, NAME with `\` separators.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Options {
  std::string host;
  int port = 0;
  int staggerMs = -1;
  int delayMs = 0;
  int rounds = 1;
  int timeoutMs = 60000;
  bool sharedAddress = false;
  std::string cardsFile;
};

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Md5Hex(const char* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, n, digest, &length, EVP_md5(), nullptr);
  return Hex(digest, length);
}

// The loopback address device `index` connects from.
std::string SourceAddress(int index, bool shared) {
  if (shared) {
    return "127.0.0.1";
  }
  return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

struct Answer {
  int status = 0;  // 0: no answer (connection failed, closed or timed out)
  bool close = false;
  std::string cookie;  // QRVSESSION=... when set
  std::string body;
};

class Conn {
 public:
  Conn(const Options& options, std::string source) : options_(options), source_(std::move(source)) {}
  ~Conn() { Close(); }

  bool Open() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.host.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      Close();
      return false;
    }
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    used_ = false;
    return true;
  }

  // Sends `request` and reads its answer, opening the connection when needed; a reused
  // connection that fails before any answer byte is reopened and the request sent once more.
  Answer Exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Open()) {
        return {};
      }
      bool reused = used_;
      got_ = 0;
      Answer a;
      if (Send(request)) {
        a = Read();
      }
      if (a.status != 0) {
        used_ = true;
        if (a.close) {
          Close();
        }
        return a;
      }
      Close();
      if (!reused || got_ != 0) {
        return a;
      }
    }
    return {};
  }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    buffer_.clear();
  }

 private:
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

  bool Wait() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, options_.timeoutMs) > 0;
  }

  bool Fill() {
    if (!Wait()) {
      return false;
    }
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    got_ += static_cast<size_t>(n);
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  Answer Read() {
    Answer a;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > 65536 || !Fill()) {
        return {};
      }
    }
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
      return {};  // every answer of the servers measured here carries a length
    }
    size_t length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    a.close = lower.find("\r\nconnection: close") != std::string::npos;
    at = head.find("QRVSESSION=");
    if (at != std::string::npos) {
      a.cookie = head.substr(at, head.find_first_of(";\r", at) - at);
    }
    a.body.resize(length);
    size_t have = std::min(length, buffer_.size());
    std::memcpy(&a.body[0], buffer_.data(), have);
    buffer_.erase(0, have);
    while (have < length) {
      if (!Wait()) {
        return {};
      }
      ssize_t n = ::recv(fd_, &a.body[have], length - have, 0);
      if (n <= 0) {
        return {};
      }
      got_ += static_cast<size_t>(n);
      have += static_cast<size_t>(n);
    }
    a.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    if (a.status == 0) {
      a.status = -1;
    }
    return a;
  }

  const Options& options_;
  std::string source_;
  int fd_ = -1;
  bool used_ = false;
  size_t got_ = 0;
  std::string buffer_;
};

std::string Post(const std::string& path, const std::string& body, const std::string& cookie) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: qrv-updater/1.0\r\nAccept: */*\r\n";
  if (!cookie.empty()) {
    r += "Cookie: " + cookie + "\r\n";
  }
  return r + "Content-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

std::string Get(const std::string& path) {
  return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: qrv-fleet\r\nAccept: */*\r\n\r\n";
}

struct Record {
  std::string name;
  uint32_t size = 0;
  std::string md5;  // hex
};

// The device's view of one login answer: empty `error` and the records, or the error's kind.
std::string ParseList(const Answer& a, std::vector<Record>* records) {
  if (a.status == 0) {
    return "login: no answer";
  }
  if (a.status != 200) {
    return "login: status " + std::to_string(a.status);
  }
  const std::string& b = a.body;
  if (b.size() < 2) {
    return "login: short answer";
  }
  if (b[0] == 'I') {
    return "login: refused";
  }
  if (b[0] == 'C') {
    return "login: client update";
  }
  if (b[0] != 'L' || b.size() < 30) {
    return "login: not a list";
  }
  size_t count = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
  if (b.size() != 4 + 284 * count) {
    return "login: list length";
  }
  if (a.cookie.empty()) {
    return "login: no session cookie";
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* r = reinterpret_cast<const unsigned char*>(b.data()) + 4 + 284 * i;
    Record record;
    record.name.assign(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 248));
    record.size = (uint32_t{r[248]} << 24) | (uint32_t{r[249]} << 16) | (uint32_t{r[250]} << 8) | r[251];
    record.md5 = Hex(r + 268, 16);
    records->push_back(record);
  }
  return {};
}

// The file answer's fault, or empty. `md5` gets the content's digest.
std::string CheckFile(const Answer& a, const Record& record, size_t largest, bool framed, std::string* md5) {
  if (a.status == 0) {
    return "file: no answer";
  }
  if (a.status != 200) {
    return "file: status " + std::to_string(a.status);
  }
  const size_t prefix = framed ? 2 : 0;
  if (framed && (a.body.size() < 3 || a.body.size() > largest + 2)) {
    return "file: (2) length out of bounds";
  }
  if (framed && (a.body[0] != 'B' || a.body[1] != 'F')) {
    return "file: (3) not BF";
  }
  if (a.body.size() - prefix != record.size) {
    return "file: length differs from the list";
  }
  *md5 = Md5Hex(a.body.data() + prefix, a.body.size() - prefix);
  if (*md5 != record.md5) {
    return "file: MD5 differs from the list";
  }
  return {};
}

class Barrier {
 public:
  explicit Barrier(int n) : left_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      released_ = Clock::now();
      cv_.notify_all();
    } else {
      cv_.wait(lock, [this] { return left_ == 0; });
    }
  }
  Clock::time_point Released() const { return released_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
  Clock::time_point released_;
};

struct Device {
  std::string serial;
  std::string password;
  std::string error;  // empty: ok
  double loginMs = 0;
  std::vector<double> fileMs;
  size_t listed = 0;
  size_t fetched = 0;
  uint64_t bytes = 0;
  std::vector<std::string> card;  // "NAME\tmd5hex\n" of every file fetched
  Clock::time_point done;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool ReadDevices(const std::string& file, size_t n, std::vector<Device>* devices) {
  std::ifstream in(file);
  std::string line;
  while (devices->size() < n && std::getline(in, line)) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) {
      continue;
    }
    Device d;
    d.serial = line.substr(0, comma);
    d.password = line.substr(comma + 1);
    if (!d.password.empty() && d.password.back() == '\r') {
      d.password.pop_back();
    }
    devices->push_back(d);
  }
  if (devices->size() < n) {
    std::fprintf(stderr, "qrv-fleet: %s holds %zu devices, %zu wanted\n", file.c_str(), devices->size(), n);
    return false;
  }
  return true;
}

std::string CardDigest(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) {
    all += l;
  }
  return Md5Hex(all.data(), all.size());
}

void PrintErrors(const std::vector<Device>& devices) {
  std::map<std::string, int> kinds;
  for (const Device& d : devices) {
    if (!d.error.empty()) {
      ++kinds[d.error];
    }
  }
  std::printf("errors:");
  if (kinds.empty()) {
    std::printf(" none");
  }
  for (const auto& k : kinds) {
    std::printf(" [%s] x%d", k.first.c_str(), k.second);
  }
  std::printf("\n");
}

// One run of `devices` or `static`: every device on its own thread.
int RunFleet(const Options& o, std::vector<Device>& devices, const std::vector<Record>* list, const std::string& mode) {
  const bool staticMode = list != nullptr;
  const bool barrier = o.staggerMs < 0;
  const int n = static_cast<int>(devices.size());
  Barrier start(n + 1);
  Barrier files(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Device& d = devices[i];
      Conn conn(o, SourceAddress(i, o.sharedAddress));
      std::vector<Record> records;
      std::string cookie;
      bool opened = conn.Open();
      start.Arrive();
      if (!barrier) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<long long>(o.staggerMs) * 1000 * i / std::max(1, n)));
      }
      if (!opened && !conn.Open()) {
        d.error = "connect";
      } else if (staticMode) {
        records = *list;
      } else {
        auto t = Clock::now();
        Answer a = conn.Exchange(
            Post("/script/update.php", "serial=" + d.serial + "&pwd=" + d.password + "&clientversion=340", ""));
        d.loginMs = Ms(t, Clock::now());
        d.error = ParseList(a, &records);
        cookie = a.cookie;
      }
      d.listed = records.size();
      if (barrier) {
        files.Arrive();
      }
      size_t largest = 0;
      for (const Record& r : records) {
        largest = std::max<size_t>(largest, r.size);
      }
      d.fileMs.reserve(records.size());
      const size_t requests = records.size() * static_cast<size_t>(o.rounds);
      for (size_t k = 0; d.error.empty() && k < requests; ++k) {
        const size_t f = k % records.size();
        if (f == 0) {
          d.card.clear();
        }
        auto t = Clock::now();
        Answer a = conn.Exchange(staticMode ? Get(records[f].name)
                                            : Post("/script/get.php", "f=" + std::to_string(f), cookie));
        d.fileMs.push_back(Ms(t, Clock::now()));
        std::string md5;
        d.error = CheckFile(a, records[f], largest, !staticMode, &md5);
        if (d.error.empty()) {
          ++d.fetched;
          d.bytes += records[f].size;
          d.card.push_back(records[f].name + "\t" + md5 + "\n");
          if (o.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
          }
        }
      }
      if (!staticMode && !cookie.empty()) {
        conn.Exchange(Post("/script/get.php", "f=-1", cookie));
      }
      d.done = Clock::now();
    });
  }
  start.Arrive();
  if (barrier) {
    files.Arrive();
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const Clock::time_point from = barrier ? files.Released() : start.Released();
  Clock::time_point last = from;
  std::vector<double> fileMs;
  std::vector<double> loginMs;
  size_t fetched = 0;
  uint64_t bytes = 0;
  int ok = 0;
  for (const Device& d : devices) {
    last = std::max(last, d.done);
    fileMs.insert(fileMs.end(), d.fileMs.begin(), d.fileMs.end());
    if (!staticMode) {
      loginMs.push_back(d.loginMs);
    }
    fetched += d.fetched;
    bytes += d.bytes;
    ok += d.error.empty() ? 1 : 0;
  }
  double seconds = Ms(from, last) / 1000;
  std::printf(
      "result mode=%s devices=%d ok=%d failed=%d files=%zu seconds=%.3f files_per_s=%.0f "
      "mib_per_s=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f",
      mode.c_str(), n, ok, n - ok, fetched, seconds, seconds > 0 ? fetched / seconds : 0,
      seconds > 0 ? bytes / seconds / 1048576 : 0, Percentile(fileMs, 0.5), Percentile(fileMs, 0.99),
      Percentile(fileMs, 1.0));
  if (!staticMode) {
    std::printf(" login_p50_ms=%.1f login_p99_ms=%.1f", Percentile(loginMs, 0.5), Percentile(loginMs, 0.99));
  }
  std::printf("\n");
  PrintErrors(devices);
  if (!o.cardsFile.empty()) {
    std::FILE* out = std::fopen(o.cardsFile.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "qrv-fleet: cannot write %s\n", o.cardsFile.c_str());
      return 1;
    }
    for (const Device& d : devices) {
      std::string outcome = d.error.empty() ? "ok" : d.error;
      std::replace(outcome.begin(), outcome.end(), ' ', '_');
      std::fprintf(out, "%s %s %s %zu %zu\n", d.serial.c_str(), outcome.c_str(), CardDigest(d.card).c_str(), d.listed,
                   d.fetched);
    }
    std::fclose(out);
  }
  return 0;
}

int Burst(const Options& o, std::vector<Device>& devices) {
  const int n = static_cast<int>(devices.size());
  Barrier start(n + 1);
  Barrier done(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Device& d = devices[i];
      Conn conn(o, SourceAddress(i, o.sharedAddress));
      start.Arrive();
      auto t = Clock::now();
      std::vector<Record> records;
      if (!conn.Open()) {
        d.error = "connect";
      } else {
        Answer a = conn.Exchange(
            Post("/script/update.php", "serial=" + d.serial + "&pwd=" + d.password + "&clientversion=340", ""));
        d.loginMs = Ms(t, Clock::now());
        d.error = ParseList(a, &records);
        // Sessions are closed only once every login is in, so closing costs no login time.
        done.Arrive();
        if (!a.cookie.empty()) {
          conn.Exchange(Post("/script/get.php", "f=-1", a.cookie));
        }
        return;
      }
      d.loginMs = Ms(t, Clock::now());
      done.Arrive();
    });
  }
  start.Arrive();
  for (std::thread& t : threads) {
    t.join();
  }
  std::vector<double> ms;
  int ok = 0;
  for (const Device& d : devices) {
    ms.push_back(d.loginMs);
    ok += d.error.empty() ? 1 : 0;
  }
  std::printf("result mode=burst devices=%d ok=%d failed=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", n, ok, n - ok,
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
  PrintErrors(devices);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: see the head of bench/fleet.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "free-port") {
    return qrv::bench::PrintFreePort();
  }
  if (a.size() < 4) {
    return Usage();
  }
  Options o;
  size_t colon = a[1].rfind(':');
  if (colon == std::string::npos) {
    return Usage();
  }
  o.host = a[1].substr(0, colon);
  o.port = std::atoi(a[1].c_str() + colon + 1);
  const std::string file = a[2];
  const size_t n = std::strtoul(a[3].c_str(), nullptr, 10);
  for (size_t i = 4; i < a.size(); ++i) {
    bool more = i + 1 < a.size();
    if (a[i] == "--stagger-ms" && more) {
      o.staggerMs = std::atoi(a[++i].c_str());
    } else if (a[i] == "--rounds" && more) {
      o.rounds = std::max(1, std::atoi(a[++i].c_str()));
    } else if (a[i] == "--delay-ms" && more) {
      o.delayMs = std::atoi(a[++i].c_str());
    } else if (a[i] == "--timeout-s" && more) {
      o.timeoutMs = std::atoi(a[++i].c_str()) * 1000;
    } else if (a[i] == "--cards" && more) {
      o.cardsFile = a[++i];
    } else if (a[i] == "--shared-address") {
      o.sharedAddress = true;
    } else {
      return Usage();
    }
  }
  if (n == 0 || n > 60000) {
    return Usage();
  }
  if (a[0] == "static") {
    std::vector<Record> list;
    std::ifstream in(file);
    Record r;
    while (in >> r.name >> r.size >> r.md5) {
      list.push_back(r);
    }
    if (list.empty()) {
      std::fprintf(stderr, "qrv-fleet: %s lists no file\n", file.c_str());
      return 1;
    }
    std::vector<Device> devices(n);
    for (size_t i = 0; i < n; ++i) {
      devices[i].serial = "static" + std::to_string(i);
    }
    return RunFleet(o, devices, &list, "static");
  }
  std::vector<Device> devices;
  if (a[0] != "devices" && a[0] != "burst") {
    return Usage();
  }
  if (!ReadDevices(file, n, &devices)) {
    return 1;
  }
  return a[0] == "burst" ? Burst(o, devices) : RunFleet(o, devices, nullptr, "devices");
}
