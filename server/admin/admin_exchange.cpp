#include "admin/admin_exchange.h"

#include "admin/health.h"

namespace qrv::server {

namespace {

// Pages of the admin address are never kept by a browser or a proxy.
Reply Uncached(Reply reply) {
  reply.headers.insert(reply.headers.begin(), {"Cache-Control", "no-store"});
  return reply;
}

}  // namespace

// Over TLS, a browser that has been to the console once never sends its password or cookie in
// the clear to that host afterwards, whatever link it follows.
Reply AdminExchange::Dressed(Reply reply) const {
  reply = Uncached(std::move(reply));
  if (site_.tls) {
    reply.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  }
  return reply;
}

std::optional<Reply> AdminExchange::Begin(const RequestHead& head) {
  request_.method = head.Method();
  request_.path = head.Path();
  // A form body larger than any console form is refused before it is read.
  std::string length = head.Header("Content-Length");
  if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos ||
      (!length.empty() && std::stoul(length) > kMaxConsoleFormBytes)) {
    return Dressed(TextReply(413, "Too large\n"));
  }
  request_.client = head.Client();
  request_.host = head.Header("Host");
  request_.origin = head.Header("Origin");
  request_.fetchSite = head.Header("Sec-Fetch-Site");
  request_.token = head.Cookie(kConsoleCookie);
  request_.query = head.Query();
  return std::nullopt;
}

bool AdminExchange::Take(const char* data, size_t size) {
  request_.body.append(data, size);
  // Only a chunked body gets here past the bound: it has no end to read to.
  return request_.body.size() <= kMaxConsoleFormBytes;
}

Reply AdminExchange::Finish() {
  bool read = request_.method == "GET" || request_.method == "HEAD";
  if (read && request_.path == "/metrics") {
    Reply reply = TextReply(200, site_.metrics.Render(StoreGauges(site_.store)));
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return Dressed(std::move(reply));
  }
  if (read && request_.path == "/health") {
    std::string why;
    bool healthy = Healthy(site_.store, site_.root, &why);
    return Dressed(TextReply(healthy ? 200 : 503, healthy ? "ok\n" : why + "\n"));
  }
  return Dressed(site_.console.Handle(request_));
}

}  // namespace qrv::server
