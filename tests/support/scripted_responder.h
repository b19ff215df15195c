// A raw-socket responder on 127.0.0.1 (a free port) for wire-level tests: it reads each request
// and sends back exactly the bytes a test scripts, and can stall mid-answer or close early.
//
//   qrv::test::ScriptedResponder responder;
//   responder.Answer({qrv::test::ScriptedResponder::HttpAnswer(200, "L\0", 2)});
//   responder.Answer({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nBF12", Then::kStall});
//
// Each accepted connection takes the next scripted answer; the last one repeats for all later
// connections. One answer per connection: after it the connection is closed (or held, kStall).
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qrv::test {

struct ScriptedAnswer {
  enum class Then {
    kClose,    // close the connection once the bytes are out ("close early" when they fall short)
    kStall,    // keep the connection open and silent until ReleaseStalls or the responder stops
    kTrickle,  // then send 'x' bytes, 100 a second, until ReleaseStalls or the peer goes away
    kFlood,    // then send 'x' bytes as fast as the peer takes them, until it goes away
  };
  std::string bytes;
  Then then = Then::kClose;
  // false: send (or close) at once, before any request byte is read.
  bool readRequest = true;
};

class ScriptedResponder {
 public:
  using Then = ScriptedAnswer::Then;

  ScriptedResponder();
  explicit ScriptedResponder(ScriptedAnswer answer);
  ~ScriptedResponder();
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  // Replaces the script; connections already being served keep their answer.
  void Script(std::vector<ScriptedAnswer> answers);
  void Answer(ScriptedAnswer answer);

  // A complete HTTP/1.1 answer: status line, Content-Length, "Connection: close", any extra
  // header lines (each ending in "\r\n"), the body.
  static std::string HttpAnswer(int status, const std::string& body, const std::string& extraHeaders = "");
  // The same with the body given as bytes (may hold zero bytes).
  static std::string HttpAnswer(int status, const char* body, size_t length);

  bool running() const;
  int port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
  std::wstring BaseUrlW() const;

  // The raw bytes of every request read so far (head and Content-Length body), in order.
  std::vector<std::string> Requests() const;
  size_t ConnectionCount() const;

  // Closes every stalled connection now.
  void ReleaseStalls();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qrv::test
