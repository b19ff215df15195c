#include "device_api/device_exchange.h"

#include <algorithm>
#include <cstdlib>

#include "common/form.h"

namespace qrv::server {

namespace {

const char* EndpointName(Route route) {
  switch (route) {
    case Route::kUpdate:
      return "update";
    case Route::kGet:
      return "get";
    case Route::kLogSetDir:
      return "logsetdir";
    case Route::kLogUpload:
      return "logupload";
    case Route::kManual:
      return "manual";
    case Route::kReport:
      return "report";
    case Route::kClient:
      return "client";
    case Route::kManuals:
      return "manuals";
    case Route::kNone:
      break;
  }
  return "other";
}

}  // namespace

std::vector<std::string> DeviceEndpoints() {
  std::vector<std::string> names;
  for (Route route : {Route::kUpdate, Route::kGet, Route::kLogSetDir, Route::kLogUpload, Route::kManual, Route::kClient,
                      Route::kManuals, Route::kNone}) {
    names.push_back(EndpointName(route));
  }
  return names;
}

// The library then closes the connection instead of reading on, so no byte of a refused body is
// ever taken for a request.
Reply DeviceExchange::Refusal(int status, const std::string& text) {
  Reply reply = TextReply(status, text);
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

std::optional<Reply> DeviceExchange::Begin(const RequestHead& head) {
  request_.route = FindRoute(head.Method(), head.Path(), &request_.name);
  if (request_.route == Route::kNone) {
    return Refusal(404, "Not found");
  }
  if (request_.route == Route::kClient || request_.route == Route::kManuals) {
    return std::nullopt;
  }
  // The library undoes chunking itself; any other coding would hide the body's real size.
  std::string transfer = head.Header("Transfer-Encoding");
  if (!transfer.empty() && !EqualsNoCase(transfer, "chunked")) {
    return Refusal(501, "Error: transfer coding not supported");
  }
  if (!transfer.empty() && head.HasHeader("Content-Length")) {
    return Refusal(400, "Error: both a length and a transfer coding");
  }
  std::string coding = head.Header("Content-Encoding");
  if (!coding.empty() && !EqualsNoCase(coding, "identity")) {
    return Refusal(415, "Error: content coding not supported");
  }
  std::string type = head.Header("Content-Type");
  uint64_t announced = 0;
  if (head.HasHeader("Content-Length")) {
    announced = std::strtoull(head.Header("Content-Length").c_str(), nullptr, 10);
  }
  request_.token = head.Cookie(kSessionCookie);
  request_.host = head.Header("Host");
  request_.forwardedProto = head.Header("X-Forwarded-Proto");
  request_.client = head.Client();
  const std::vector<std::string>& fronts = handlers_.Options().frontAddresses;
  std::string named = head.Header("X-Real-IP");
  if (!named.empty() && std::find(fronts.begin(), fronts.end(), request_.client) != fronts.end()) {
    request_.client = named;
  }
  request_.acceptEncoding = head.Header("Accept-Encoding");
  request_.ranged = head.HasHeader("Range");
  if (request_.route != Route::kLogUpload) {
    if (IsMultipart(type)) {
      return Refusal(400, "Error: form expected");
    }
    if (announced > kMaxFormBytes) {
      return Refusal(413, "Error: request too large");
    }
    return std::nullopt;
  }
  if (announced > handlers_.Options().maxUploadBytes) {
    return Refusal(413, "Error: upload too large");
  }
  if (std::optional<Reply> refused = handlers_.FindUploadSession(request_)) {
    return Refusal(refused->status, refused->text);
  }
  if (!IsMultipart(type)) {
    return Refusal(400, "Error: multipart form expected");
  }
  multipart_ = head.Multipart(&request_.upload);
  if (!multipart_) {
    return Refusal(400, "Error: multipart form expected");
  }
  if (std::optional<Reply> refused = handlers_.OpenUploadFolder(request_)) {
    return Refusal(refused->status, refused->text);
  }
  return std::nullopt;
}

bool DeviceExchange::Take(const char* data, size_t size) {
  received_ += size;
  // Counted as it arrives: only a chunked body gets past a cap the announced length was held to,
  // and it has no end of its own to read to.
  uint64_t cap = request_.route == Route::kLogUpload ? handlers_.Options().maxUploadBytes : kMaxFormBytes;
  if (received_ > cap) {
    return false;
  }
  if (refusal_) {
    return true;
  }
  if (request_.route != Route::kLogUpload) {
    request_.body.append(data, size);
    return true;
  }
  // The rest of a refused upload is read and dropped, so the connection stays in step.
  Upload& upload = request_.upload;
  bool fed = multipart_->Feed(data, size);
  if (upload.failed) {
    refusal_ = Handlers::Unavailable(request_, Handlers::Failure::kStorage,
                                     "the upload of " + request_.session->serial + " could not be written");
  } else if (!fed || upload.malformed) {
    refusal_ = TextReply(400, "Error: upload not stored");
  }
  return true;
}

Reply DeviceExchange::Finish() {
  if (refusal_) {
    request_.upload.Discard();
    return std::move(*refusal_);
  }
  // The end of the body is where an unfinished multipart form shows.
  if (request_.route == Route::kLogUpload && !multipart_->Finish()) {
    request_.upload.Discard();
    return TextReply(400, "Error: upload not stored");
  }
  return handlers_.Finish(request_);
}

void DeviceExchange::Completed(RequestRecord& record, double seconds) {
  const Request::Notes& notes = request_.notes;
  record.serial = notes.serial;
  std::string token = notes.newToken.empty() ? request_.token : notes.newToken;
  if (!notes.serial.empty() && !token.empty()) {
    record.session = SessionLogId(token);
  }
  record.release = notes.release;
  record.file = notes.file;
  metrics_.CountRequest(EndpointName(request_.route), record.status, record.bytes, seconds);
  if (record.status == 0) {
    metrics_.CountError("unanswered");
  } else if (record.status >= 500 && notes.login != "throttled") {
    // A held-off login is the client's doing, counted with the logins, not a fault of ours.
    metrics_.CountError(notes.failure.empty() ? "server" : notes.failure);
  }
  if (!notes.login.empty()) {
    metrics_.CountLogin(notes.login);
  }
  if (request_.route == Route::kLogUpload && record.status == 200) {
    metrics_.CountUpload(received_);
  }
}

}  // namespace qrv::server
