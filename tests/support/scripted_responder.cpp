/*
 * Serves scripted bytes over raw loopback sockets, with one acceptor thread and one worker thread
 * per connection. A worker claims its answer from the script, reads and records the request if
 * asked to, sends the bytes and then closes, stalls, trickles or floods. The threads share one
 * State: its mutex guards the script, counters, requests and worker list, and its condition
 * variable wakes workers that wait for a release or for the stop. Stop must join the acceptor
 * before the workers, since the acceptor is what adds them.
 */
#include "support/scripted_responder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "support/raw_socket.h"

namespace qrv::test {
namespace {

// The accept and read loops wake at least this often to look at the stopping flag, which bounds
// how long Stop waits for them.
constexpr int kPollMs = 20;

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of a header line in a request head, or "" when absent.
std::string HeadValue(const std::string& head, const std::string& name) {
  // The search runs on the lowered copy but the value is cut from the original. Lower keeps the
  // length, so offsets found in one hold in the other.
  const std::string lower = Lower(head);
  // The leading line break ties the name to the start of a line: "X-Content-Length:" does not
  // match a search for Content-Length. The request line has no break before it and cannot match
  // either.
  const std::string key = "\r\n" + Lower(name) + ":";
  const size_t at = lower.find(key);
  if (at == std::string::npos) {
    return std::string();
  }
  size_t start = at + key.size();
  const size_t end = head.find("\r\n", start);
  while (start < end && (head[start] == ' ' || head[start] == '\t')) {
    ++start;
  }
  return head.substr(start, end - start);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Shared by the acceptor, the workers and the test's thread. The flag `stopping` is atomic because
// the loops read it without the mutex.
struct ScriptedResponder::State {
  rawsock::Handle listener = rawsock::kInvalid;
  int port = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable released;
  unsigned releaseGeneration = 0;
  std::vector<ScriptedAnswer> script;
  size_t connections = 0;
  size_t scriptBase = 0;  // the connection count when the script was set
  std::vector<std::string> requests;
  std::vector<std::thread> workers;

  ScriptedAnswer NextAnswer() {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts from the moment the script was set. With two answers set after three connections,
    // scriptBase is 3: the next connections get index 0 and 1, and a third gets 2, which is
    // clamped to 1 and so repeats the last answer.
    const size_t index = connections - scriptBase;
    ++connections;
    if (script.empty()) {
      return ScriptedAnswer{};
    }
    return script[std::min(index, script.size() - 1)];
  }

  // Reads one request: the head up to the blank line, then Content-Length body bytes.
  bool ReadRequest(rawsock::Handle h, std::string* request) {
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    bool continued = false;
    char buffer[4096];
    while (!stopping) {
      // Tested before each wait, so a body that arrived together with its head needs no further
      // read. With headEnd 60 and Content-Length 3, the request is complete at 63 bytes.
      if (headEnd != std::string::npos && request->size() >= headEnd + wanted) {
        return true;
      }
      const int ready = rawsock::WaitReadable(h, kPollMs);
      if (ready < 0) {
        return false;
      }
      if (ready == 0) {
        continue;
      }
      const long got = rawsock::Receive(h, buffer, sizeof buffer);
      if (got <= 0) {
        return false;
      }
      request->append(buffer, static_cast<size_t>(got));
      if (headEnd != std::string::npos) {
        continue;
      }
      const size_t blank = request->find("\r\n\r\n");
      if (blank == std::string::npos) {
        continue;
      }
      headEnd = blank + 4;
      const std::string head = request->substr(0, headEnd);
      // A missing header yields "", which strtoul turns into 0, so a request without a body is
      // complete at the blank line.
      wanted = std::strtoul(HeadValue(head, "Content-Length").c_str(), nullptr, 10);
      // libcurl holds a larger body back until it hears "100 Continue" (or waits a second).
      if (!continued && Lower(HeadValue(head, "Expect")) == "100-continue") {
        continued = true;
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        rawsock::SendAll(h, go.data(), go.size());
      }
    }
    return false;
  }

  void Serve(rawsock::Handle h) {
    // Claimed before anything is read, so a Script call made while the request is still arriving
    // does not change this connection's answer.
    const ScriptedAnswer answer = NextAnswer();
    if (answer.readRequest) {
      std::string request;
      const bool complete = ReadRequest(h, &request);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the answer goes out, so a client that has its answer can already be
        // found in Requests(). A request that broke off is recorded too, with the bytes that came.
        requests.push_back(request);
      }
      if (!complete) {
        rawsock::Close(h);
        return;
      }
    }
    rawsock::SendAll(h, answer.bytes.data(), answer.bytes.size());
    if (answer.then == Then::kStall) {
      std::unique_lock<std::mutex> lock(mutex);
      // Only a release after this point ends the wait, because the counter must differ from the
      // value seen here. Comparing a counter rather than a flag lets one release free all current
      // waiters without needing a reset.
      const unsigned generation = releaseGeneration;
      released.wait(lock, [&] { return stopping || releaseGeneration != generation; });
    }
    if (answer.then == Then::kFlood) {
      const std::string block(64 * 1024, 'x');
      while (!stopping && rawsock::SendAll(h, block.data(), block.size())) {
      }
    }
    if (answer.then == Then::kTrickle) {
      std::unique_lock<std::mutex> lock(mutex);
      const unsigned generation = releaseGeneration;
      // Each wait that times out after 10 ms sends one byte, hence about 100 bytes a second.
      while (!released.wait_for(lock, std::chrono::milliseconds(10),
                                [&] { return stopping || releaseGeneration != generation; })) {
        // The mutex is let go during the send, so a slow peer cannot hold up the other workers or
        // the test's calls.
        lock.unlock();
        const bool sent = rawsock::SendAll(h, "x", 1);
        lock.lock();
        if (!sent) {
          break;
        }
      }
    }
    rawsock::Close(h);
  }

  void AcceptLoop() {
    while (!stopping) {
      const int ready = rawsock::WaitReadable(listener, kPollMs);
      if (ready <= 0) {
        continue;
      }
      const rawsock::Handle h = rawsock::Accept(listener);
      if (h == rawsock::kInvalid) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      workers.emplace_back([this, h] { Serve(h); });
    }
  }
};

ScriptedResponder::ScriptedResponder() : state_(std::make_unique<State>()) {
  state_->listener = rawsock::ListenLoopback(&state_->port);
  if (state_->listener == rawsock::kInvalid) {
    state_->port = -1;
    return;
  }
  // The thread gets the State's address, not the responder's; the State stays on the heap until
  // Stop has joined the thread.
  State* state = state_.get();
  state_->acceptor = std::thread([state] { state->AcceptLoop(); });
}

ScriptedResponder::ScriptedResponder(ScriptedAnswer answer) : ScriptedResponder() { Answer(std::move(answer)); }

ScriptedResponder::~ScriptedResponder() { Stop(); }

void ScriptedResponder::Stop() {
  {
    // Set under the mutex so that a worker cannot check its condition, miss the change and then
    // sleep through the notification below.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->released.notify_all();
  if (state_->acceptor.joinable()) {
    state_->acceptor.join();
  }
  // The threads are moved out under the lock but joined without it, since a worker may need the
  // mutex to finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    workers.swap(state_->workers);
  }
  for (auto& worker : workers) {
    worker.join();
  }
  rawsock::Close(state_->listener);
  // With the handle invalid and the thread list empty, a second Stop, such as the destructor's
  // after an explicit one, has nothing left to join or close.
  state_->listener = rawsock::kInvalid;
}

void ScriptedResponder::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script = std::move(answers);
  // Restarts the index at the first answer without resetting ConnectionCount().
  state_->scriptBase = state_->connections;
}

void ScriptedResponder::Answer(ScriptedAnswer answer) { Script({std::move(answer)}); }

std::string ScriptedResponder::HttpAnswer(int status, const std::string& body, const std::string& extraHeaders) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n";
  bytes += extraHeaders;
  bytes += "\r\n";
  bytes += body;
  return bytes;
}

std::string ScriptedResponder::HttpAnswer(int status, const char* body, size_t length) {
  return HttpAnswer(status, std::string(body, length));
}

bool ScriptedResponder::running() const { return state_->listener != rawsock::kInvalid; }

int ScriptedResponder::port() const { return state_->port; }

std::string ScriptedResponder::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::wstring ScriptedResponder::BaseUrlW() const { return qrv::Utf8ToWide(BaseUrl()); }

std::vector<std::string> ScriptedResponder::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

size_t ScriptedResponder::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

void ScriptedResponder::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->releaseGeneration;
  }
  state_->released.notify_all();
}

}  // namespace qrv::test
