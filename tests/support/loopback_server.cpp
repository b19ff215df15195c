#include "support/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/text.h"

namespace qrv::test {
namespace {

// Both the largest body sent in one go and the most one provider call writes: a 150,000-byte body
// goes out as 65,536, 65,536 and 18,928 bytes.
constexpr size_t kSendPieceBytes = 64 * 1024;

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower takes only unsigned char values or EOF, so a plain negative char must be cast first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "a=1&b=2" into decoded pairs, in order; the server library's own decoder does the decoding.
void AppendFields(const std::string& text, std::vector<std::pair<std::string, std::string>>* fields) {
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its name or value.
  // "a=1&&b" gives a="1" and b="": the empty piece is skipped, and a name without "=" gets an
  // empty value.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string field = text.substr(start, end - start);
    if (!field.empty()) {
      const size_t eq = field.find('=');
      const std::string name = eq == std::string::npos ? field : field.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : field.substr(eq + 1);
      fields->emplace_back(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
    }
    // When no "&" is left, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
}

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.body = req.body;
  for (const auto& [name, value] : req.headers) {
    r.headers.emplace_back(name, value);
  }
  // Query fields go in before form fields, so Field() returns the query's value when both carry
  // the same name.
  const size_t question = req.target.find('?');
  if (question != std::string::npos) {
    AppendFields(req.target.substr(question + 1), &r.fields);
  }
  // A prefix test, so a "; charset=..." suffix on the type still counts as a form.
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    AppendFields(req.body, &r.fields);
  }
  for (const auto& [name, file] : req.files) {
    r.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
  }
  return r;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name, bool* found) const {
  for (const auto& [key, value] : headers) {
    if (SameNoCase(key, name)) {
      if (found) {
        *found = true;
      }
      return value;
    }
  }
  if (found) {
    *found = false;
  }
  return std::string();
}

std::string RecordedRequest::Field(const std::string& name, bool* found) const {
  for (const auto& [key, value] : fields) {
    if (key == name) {
      if (found) {
        *found = true;
      }
      return value;
    }
  }
  if (found) {
    *found = false;
  }
  return std::string();
}

// The pointer leads into this request's own parts, so it lasts only as long as the request and its
// unchanged vector.
const RecordedPart* RecordedRequest::Part(const std::string& name) const {
  for (const auto& part : parts) {
    if (part.name == name) {
      return &part;
    }
  }
  return nullptr;
}

struct LoopbackServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  mutable std::mutex mutex;
  std::map<std::string, Handler> handlers;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // A Range header is the handler's to answer (or ignore), as on a real server: the library
    // would otherwise cut the handler's body once more.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest recorded = Record(req);
    Handler handler;
    {
      // The lock covers only the recording and the copy of the handler. The handler runs after it
      // is released, so it may call Handle() or Requests() without deadlock, and a slow one does
      // not hold up other requests.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(recorded);
      auto it = handlers.find(recorded.path);
      handler = it != handlers.end() ? it->second : fallback;
    }
    // Stands when neither a path handler nor a fallback is set; a handler's Reply replaces it
    // whole, status included.
    Reply reply;
    reply.status = 404;
    if (handler) {
      reply = handler(recorded);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      res.set_header(name.c_str(), value);
    }
    // The default cutAfter is the largest size_t, so ordinary replies never come in here.
    if (reply.cutAfter < reply.body.size()) {
      // The provider runs after Serve has returned and reply is gone, so the lambda shares
      // ownership of the body.
      auto body = std::make_shared<const std::string>(std::move(reply.body));
      const size_t cut = reply.cutAfter;
      res.set_content_provider(
          body->size(), reply.contentType, [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
            // With a 10-byte body and cutAfter 4, the first call writes 4 bytes and the next, at
            // offset 4, returns false, which makes the library drop the connection. The test also
            // keeps cut - offset from wrapping below zero.
            if (offset >= cut) return false;
            return sink.write(body->data() + offset, std::min({length, kSendPieceBytes, cut - offset}));
          });
      return;
    }
    if (reply.body.size() <= kSendPieceBytes) {
      res.set_content(reply.body, reply.contentType.c_str());
      return;
    }
    // One send() of a whole large body must finish within the write time-out on Windows, where
    // a blocking send is all or nothing; a slow reader then gets a cut answer. Pieces keep the
    // time-out per piece, as a real server's is.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    res.set_content_provider(body->size(), reply.contentType,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min(length, kSendPieceBytes));
                             });
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(0) {}

LoopbackServer::LoopbackServer(int port) : state_(std::make_unique<State>()) {
  // The routes hold a plain pointer to State, which stays valid because the destructor joins the
  // server thread before state_ is released.
  State* state = state_.get();
  auto serve = [state](const httplib::Request& req, httplib::Response& res) { state->Serve(req, res); };
  const char* any = ".*";
  state->server.Get(any, serve);
  state->server.Post(any, serve);
  state->server.Put(any, serve);
  state->server.Delete(any, serve);
  state->server.Patch(any, serve);
  state->server.Options(any, serve);
  if (port == 0) {
    state->port = state->server.bind_to_any_port("127.0.0.1");
  } else {
    // The port's last connections may linger a moment after the old server closed it.
    for (int tries = 0; tries < 100 && state->port <= 0; ++tries) {
      if (state->server.bind_to_port("127.0.0.1", port)) {
        state->port = port;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  // Without a port no thread is started, so running() gives false and Stop() has nothing to join.
  if (state->port <= 0) {
    return;
  }
  state->thread = std::thread([state] { state->server.listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs: a test that ends before its first
  // request would otherwise wait for ever in the destructor.
  for (int waited = 0; waited < 5000 && !state->server.is_running(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() { Stop(); }

// After the first call the thread is no longer joinable, so the destructor can follow an explicit
// Stop(). The port and the recorded requests stay readable until destruction.
void LoopbackServer::Stop() {
  state_->server.stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

bool LoopbackServer::running() const { return state_->port > 0 && state_->thread.joinable(); }

int LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::wstring LoopbackServer::BaseUrlW() const { return qrv::Utf8ToWide(BaseUrl()); }

void LoopbackServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handlers[path] = std::move(handler);
}

// The lambda keeps its own Reply and returns a copy each time, as Serve may move the body out of
// what it gets.
void LoopbackServer::Answer(const std::string& path, Reply reply) {
  Handle(path, [reply](const RecordedRequest&) { return reply; });
}

void LoopbackServer::SetDefault(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fallback = std::move(handler);
}

// Returns a copy, so the caller can walk it while server threads append.
std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

void LoopbackServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace qrv::test
