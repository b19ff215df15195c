// An HTTP server on 127.0.0.1 (a free port) that runs in a background thread for one test,
// records every request it gets and answers from handlers the test sets.
//
//   qrv::test::LoopbackServer server;
//   server.Handle("/script/get.php", [](const qrv::test::RecordedRequest& r) {
//     return qrv::test::Reply{200, "BF" + r.Field("f")};
//   });
//   SetServerBaseUrlForTesting(server.BaseUrlW());
//   ... run the code under test ...
//   auto requests = server.Requests();
//
// Paths without a handler get the default reply (404, empty body unless SetDefault changes it).
// Handlers run on the server's threads: capture only what is safe to touch from there.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrv::test {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  // The path as the server decoded it, without the query. For a request sent to a proxy
  // (absolute-form request line) this is the whole absolute URL.
  std::string path;
  std::string target;                                        // the request line's target, undecoded, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // Query and form-encoded body fields, decoded ("%26" -> "&", "+" -> " "), in arrival order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<RecordedPart> parts;  // multipart/form-data parts

  // The first header of that name (case-insensitive), or "" (`found` tells the two apart).
  std::string Header(const std::string& name, bool* found = nullptr) const;
  // The first decoded field of that name, or "" (`found` tells the two apart).
  std::string Field(const std::string& name, bool* found = nullptr) const;
  // The first multipart part of that name, or null.
  const RecordedPart* Part(const std::string& name) const;
};

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::string contentType = "application/octet-stream")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Set-Cookie", "sid=1; Path=/"}
  // Below the body's size: the connection is dropped once this many body bytes are out, the
  // announced length still the whole body's (a transfer cut off mid-answer).
  size_t cutAfter = static_cast<size_t>(-1);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  // Starts listening at once; the port is known when the constructor returns.
  LoopbackServer();
  // The same on a given port (a server that comes back where it was); running() tells whether
  // the port could be had.
  explicit LoopbackServer(int port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool running() const;
  int port() const;
  std::string BaseUrl() const;    // "http://127.0.0.1:<port>"
  std::wstring BaseUrlW() const;  // the same as wide text

  // Answers every method on exactly this path (matched against RecordedRequest::path).
  void Handle(const std::string& path, Handler handler);
  // A fixed answer for the path.
  void Answer(const std::string& path, Reply reply);
  void SetDefault(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qrv::test
