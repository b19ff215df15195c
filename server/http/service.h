// One listening address served by libmicrohttpd: its connections and their bounds, the deadline on
// request headers, the drain of a stopping server, the answers built and queued, and the request
// log. What a request is answered is the business of an Exchange, the hook the rooms above fill.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "http/reply.h"

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_PostProcessor;

namespace qrv::server {

// A multipart/form-data body taken apart as it arrives.
class MultipartReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A piece of the content of part `name`, `offset` bytes into the part; false stops the reading.
    virtual bool Take(const std::string& name, const char* data, uint64_t offset, size_t size) = 0;
  };

  explicit MultipartReader(MHD_PostProcessor* post) : post_(post) {}
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // False when the body is broken or the sink stopped.
  bool Feed(const char* data, size_t size);
  // At the end of the body: whether the form was complete.
  bool Finish();

 private:
  MHD_PostProcessor* post_;
};

// A request as its headers show it, while the library holds it.
class RequestHead {
 public:
  RequestHead(MHD_Connection* connection, std::string method, std::string path)
      : connection_(connection), method_(std::move(method)), path_(std::move(path)) {}

  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }  // decoded, without the query
  // Empty when absent.
  std::string Header(const char* name) const;
  bool HasHeader(const char* name) const;
  // The value of cookie `name` in any of the request's Cookie headers, or empty.
  std::string Cookie(std::string_view name) const;
  // The peer's address.
  std::string Client() const;
  std::map<std::string, std::string> Query() const;
  // Reads the body as a multipart form into `sink`; none when the library cannot split it.
  std::unique_ptr<MultipartReader> Multipart(MultipartReader::Sink* sink) const;

 private:
  MHD_Connection* connection_;
  std::string method_;
  std::string path_;
};

// One request from its headers to its completion.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The headers are in. A reply given here goes out before any of the body is read, and the
  // library then closes the connection instead of reading on.
  virtual std::optional<Reply> Begin(const RequestHead& head) = 0;
  // A piece of the body: false closes the connection at once, unanswered.
  virtual bool Take(const char* data, size_t size) = 0;
  // The whole body is in.
  virtual Reply Finish() = 0;
  // Answered, or closed unanswered (status 0): `record` holds what the service knows and takes
  // what the exchange adds before it is logged.
  virtual void Completed(RequestRecord& record, double seconds) {
    (void)record;
    (void)seconds;
  }
};

struct ServiceConfig {
  const char* name = "HTTP";  // "cannot start the <name> service"
  unsigned threads = 0;       // a pool of event-driven workers on epoll; 0: one thread polling
  unsigned maxConnections = 1000;
  unsigned timeoutSeconds = 60;  // silence on a connection
  size_t connectionMemoryBytes = 64 * 1024;
  bool strict = false;  // refuse requests that bend HTTP's syntax
  // Counted here, not by the library, so that the addresses of fronts can be exempt; 0: no bound.
  unsigned maxConnectionsPerAddress = 0;
  std::vector<std::string> exemptAddresses;
  // From a connection's start (or its previous answer) to the end of its request's headers; 0:
  // none beyond the silence limit.
  unsigned headerDeadlineSeconds = 0;
  // A body must bring at least floor x window bytes in every window of this many seconds, else
  // its connection is closed; 0: only the silence limit.
  unsigned bodyWindowSeconds = 0;
  unsigned bodyFloorBytesPerSecond = 0;
  bool ranges = false;       // file answers honour one byte range
  bool logRequests = false;  // one line per request in the log
  bool drainable = false;    // can stop accepting while answers in flight finish
  // PEM text of the certificate chain and its key; both empty: plain HTTP.
  std::string tlsCertificatePem;
  std::string tlsKeyPem;
};

class HttpService {
 public:
  using Opener = std::function<std::unique_ptr<Exchange>()>;

  HttpService() = default;
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Serves `listenFd` (which the service then owns) on threads of the library; false, with a line
  // in the log, when it cannot start.
  bool Start(int listenFd, ServiceConfig config, Opener open);
  // Called now and then: ends connections past the header deadline, bodies below the floor rate
  // and requests the client can no longer finish.
  void Sweep();
  // Stops accepting; answers in flight finish (10 s at most), each connection closes after its
  // answer, and one left idle is closed. Needs `drainable`.
  void Drain();
  void Stop();

 private:
  friend struct ServiceCallbacks;  // the library's callbacks, in service.cpp
  using Clock = std::chrono::steady_clock;
  // What the service knows of one connection, for the header deadline and the drain.
  struct Link {
    int fd = -1;
    std::string address;  // the peer's, counted against the per-address bound
    Clock::time_point waitingSince;
    bool inRequest = false;
    bool complete = false;  // the request is whole: nothing more is owed by the client
    bool ended = false;     // the client's side was seen closed at the previous sweep
    uint64_t bodyBytes = 0;
    Clock::time_point windowStart;
    uint64_t windowBytes = 0;
  };

  // True when the peer has closed its side and nothing it sent is left unread.
  static bool PeerEnded(int fd);
  static void Cut(Link& link);

  void Opened(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void RequestStarted(MHD_Connection* connection);
  void BodyArrived(MHD_Connection* connection, size_t bytes);
  void RequestComplete(MHD_Connection* connection);
  void RequestEnded(MHD_Connection* connection);

  ServiceConfig config_;
  Opener open_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> draining_{false};
  std::mutex linksMutex_;
  std::map<MHD_Connection*, Link> links_;
  std::map<std::string, unsigned> perAddress_;
};

}  // namespace qrv::server
