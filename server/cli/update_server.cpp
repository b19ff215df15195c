#include "cli/update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admin/console.h"
#include "common/form.h"
#include "device_api/handlers.h"
#include "common/log.h"
#include "common/metrics.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopping server waits for answers in flight, and for a connection that has just
// been answered to send its next request before it is closed.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kDrainIdle = std::chrono::milliseconds(300);
constexpr size_t kPostBufferBytes = 16 * 1024;
// Over TLS the library reads a file answer in blocks of this size and encrypts each; its own
// file reader takes 4 KiB at a time, a read, a record and a send for every 4 KiB.
constexpr size_t kTlsFileBlockBytes = 64 * 1024;

struct FileSlice {
  int fd;
  uint64_t offset;
};

ssize_t ReadFileSlice(void* cls, uint64_t position, char* buffer, size_t max) {
  const auto* slice = static_cast<FileSlice*>(cls);
  const ssize_t got = ::pread(slice->fd, buffer, max, static_cast<off_t>(slice->offset + position));
  if (got > 0) {
    return got;
  }
  return got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void CloseFileSlice(void* cls) {
  auto* slice = static_cast<FileSlice*>(cls);
  ::close(slice->fd);
  delete slice;
}

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// The value of cookie `name` in any of the request's Cookie headers, or empty.
std::string CookieToken(MHD_Connection* connection, std::string_view name) {
  std::vector<std::string> cookies;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        if (value && EqualsNoCase(key, MHD_HTTP_HEADER_COOKIE)) {
          static_cast<std::vector<std::string>*>(cls)->push_back(value);
        }
        return MHD_YES;
      },
      &cookies);
  for (const std::string& header : cookies) {
    std::string token = CookieValue(header, name);
    if (!token.empty()) {
      return token;
    }
  }
  return {};
}

std::string SessionToken(MHD_Connection* connection) { return CookieToken(connection, kSessionCookie); }

// One range of a whole-file answer, so a client whose transfer was cut off fetches only the rest:
// "bytes=N-", "bytes=N-M" or "bytes=-N". Anything else, several ranges included, is answered
// whole, as a server that ignores Range would; a range past the end gets 416.
void ApplyRange(const std::string& header, Reply* reply) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.compare(0, kUnit.size(), kUnit) != 0) {
    return;
  }
  std::string_view spec = std::string_view(header).substr(kUnit.size());
  size_t dash = spec.find('-');
  auto number = [](std::string_view digits, uint64_t* value) {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    *value = std::stoull(std::string(digits));
    return true;
  };
  uint64_t size = reply->fileSize;
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (dash == std::string_view::npos) {
    return;
  }
  std::string_view left = spec.substr(0, dash);
  std::string_view right = spec.substr(dash + 1);
  if (left.empty()) {
    uint64_t suffix = 0;
    if (!number(right, &suffix) || suffix == 0) {
      return;
    }
    first = suffix >= size ? 0 : size - suffix;
  } else {
    if (!number(left, &first) || (!right.empty() && (!number(right, &last) || last < first))) {
      return;
    }
    last = std::min(last, size == 0 ? 0 : size - 1);
  }
  if (first >= size) {
    ::close(reply->fileFd);
    *reply = Handlers::Text(416, "Range not satisfiable");
    reply->headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(size));
    return;
  }
  reply->status = 206;
  reply->fileOffset = first;
  reply->fileLength = last - first + 1;
  reply->headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes " + std::to_string(first) + "-" +
                                                                 std::to_string(last) + "/" + std::to_string(size));
}

// What the server knows of one connection, for the deadline on request headers.
struct Link {
  int fd = -1;
  std::string address;  // the peer's, counted against the per-address bound
  Clock::time_point waitingSince;
  bool inRequest = false;
};

// One request from its headers to its completion.
struct Exchange {
  Request request;
  std::string method;
  std::string path;
  Clock::time_point start = Clock::now();
  int status = 0;
  uint64_t bytes = 0;
  bool answered = false;
  uint64_t received = 0;
  std::optional<Reply> refusal;  // given once the body has been read to its end
  MHD_PostProcessor* post = nullptr;

  ~Exchange() {
    if (post) {
      MHD_destroy_post_processor(post);
    }
  }
};

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

void LibraryLog(void*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  LogLine("http: " + line);
}

// A listening socket on host:port (port 0: any free one); `port` gets the one bound.
bool ListenOn(const std::string& host, int wanted, int* fd, int* port, std::string* error) {
  std::string where = host + ":" + std::to_string(wanted);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(wanted);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    *error = "cannot listen on " + where;
    return false;
  }
  for (addrinfo* a = found; a && *fd < 0; a = a->ai_next) {
    int candidate = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (candidate < 0) {
      continue;
    }
    int on = 1;
    ::setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(candidate, a->ai_addr, a->ai_addrlen) != 0 || ::listen(candidate, SOMAXCONN) != 0) {
      ::close(candidate);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(candidate, reinterpret_cast<sockaddr*>(&bound), &length);
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *fd = candidate;
  }
  ::freeaddrinfo(found);
  if (*fd < 0) {
    *error = "cannot listen on " + where;
    return false;
  }
  return true;
}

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
    case Route::kClient:
      return "client";
    case Route::kManuals:
      return "manuals";
    case Route::kNone:
      break;
  }
  return "other";
}

// A console answer: text, or a whole file from disk.
MHD_Result QueueReply(MHD_Connection* connection, Reply reply) {
  MHD_Response* response;
  if (reply.fileFd >= 0) {
    response = MHD_create_response_from_fd64(reply.fileSize, reply.fileFd);
    if (!response) {
      ::close(reply.fileFd);
    }
  } else {
    response = MHD_create_response_from_buffer(reply.text.size(), reply.text.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// One request to the admin address, from its headers to its completion.
struct AdminExchange {
  ConsoleRequest request;
  bool answered = false;
};

MHD_Result QueueText(MHD_Connection* connection, unsigned status, const std::string& text, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct UpdateServer::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), handlers(options) { handlers.SetMetrics(&metrics); }
  ~Impl();

  // The library's callbacks, each handed the Impl as its closure.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* data, size_t* size, void** context);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code);
  static MHD_Result OnPostPart(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                               const char* contentType, const char* transferEncoding, const char* data, uint64_t offset,
                               size_t size);

  // The first call, with the headers: false when the request has been answered already.
  bool Begin(MHD_Connection* connection, Exchange& x);
  // A piece of the body: false when the connection must be closed at once.
  bool Take(Exchange& x, const char* data, size_t size);
  MHD_Result Queue(MHD_Connection* connection, Exchange& x, Reply reply);
  MHD_Result Refuse(MHD_Connection* connection, Exchange& x, int status, const char* text);
  // Once the whole body is in.
  Reply Finish(Exchange& x);
  void SweepSlowHeaders();
  // Once no longer accepting: answers in flight finish (within a bound), each connection closes
  // after its answer, and one left idle is closed.
  void Drain();

  // The operator's address: metrics and health, apart from the devices'.
  static MHD_Result OnAdmin(void* cls, MHD_Connection* connection, const char* url, const char* method,
                            const char* version, const char* data, size_t* size, void** context);
  static void OnAdminCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code);

  ServerOptions options;
  Handlers handlers;
  std::unique_ptr<Console> console;
  Metrics metrics;
  int listenFd = -1;
  int port = -1;
  int adminFd = -1;
  int adminPort = -1;
  MHD_Daemon* daemon = nullptr;
  MHD_Daemon* admin = nullptr;

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopRequested = false;

  std::mutex linksMutex;
  std::map<MHD_Connection*, Link> links;
  std::map<std::string, unsigned> perAddress;
  std::atomic<bool> draining{false};
};

UpdateServer::Impl::~Impl() {
  if (listenFd >= 0) {
    ::close(listenFd);
  }
  if (adminFd >= 0) {
    ::close(adminFd);
  }
}

MHD_Result UpdateServer::Impl::Queue(MHD_Connection* connection, Exchange& x, Reply reply) {
  MHD_Response* response;
  reply.fileLength = reply.fileSize;
  if (reply.fileFd >= 0 && reply.status == 200) {
    ApplyRange(Header(connection, MHD_HTTP_HEADER_RANGE), &reply);
  }
  if (reply.fileFd >= 0) {
    x.bytes = reply.fileLength;
    if (options.UsesTls()) {
      auto* slice = new FileSlice{reply.fileFd, reply.fileOffset};
      response = MHD_create_response_from_callback(reply.fileLength, kTlsFileBlockBytes, &ReadFileSlice, slice,
                                                   &CloseFileSlice);
      if (!response) {
        CloseFileSlice(slice);
      }
    } else {
      // The kernel copies the file straight to the socket.
      response = MHD_create_response_from_fd_at_offset64(reply.fileLength, reply.fileFd, reply.fileOffset);
      if (!response) {
        ::close(reply.fileFd);
      }
    }
  } else {
    x.bytes = reply.text.size();
    response = MHD_create_response_from_buffer(reply.text.size(), reply.text.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // A stopping server lets each connection go once its answer is out.
  if (draining.load()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  x.status = reply.status;
  x.answered = true;
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// An answer before any of the body has been read: the library then closes the connection
// instead of reading on, so no byte of a refused body is ever taken for a request.
MHD_Result UpdateServer::Impl::Refuse(MHD_Connection* connection, Exchange& x, int status, const char* text) {
  Reply reply = Handlers::Text(status, text);
  reply.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(connection, x, std::move(reply));
}

bool UpdateServer::Impl::Begin(MHD_Connection* connection, Exchange& x) {
  auto refuse = [&](int status, const char* text) {
    Refuse(connection, x, status, text);
    return false;
  };
  if (x.request.route == Route::kNone) {
    return refuse(404, "Not found");
  }
  if (x.request.route == Route::kClient || x.request.route == Route::kManuals) {
    return true;
  }
  // The library undoes chunking itself; any other coding would hide the body's real size.
  std::string transfer = Header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  if (!transfer.empty() && !EqualsNoCase(transfer, "chunked")) {
    return refuse(501, "Error: transfer coding not supported");
  }
  if (!transfer.empty() && MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    return refuse(400, "Error: both a length and a transfer coding");
  }
  std::string coding = Header(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
  if (!coding.empty() && !EqualsNoCase(coding, "identity")) {
    return refuse(415, "Error: content coding not supported");
  }
  std::string type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  uint64_t announced = 0;
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    announced = std::strtoull(length, nullptr, 10);
  }
  Request& request = x.request;
  request.token = SessionToken(connection);
  request.host = Header(connection, MHD_HTTP_HEADER_HOST);
  request.forwardedProto = Header(connection, "X-Forwarded-Proto");
  if (request.route != Route::kLogUpload) {
    if (IsMultipart(type)) {
      return refuse(400, "Error: form expected");
    }
    if (announced > kMaxFormBytes) {
      return refuse(413, "Error: request too large");
    }
    return true;
  }
  if (announced > options.limits.maxUploadBytes) {
    return refuse(413, "Error: upload too large");
  }
  if (std::optional<Reply> refused = handlers.FindUploadSession(request)) {
    return refuse(refused->status, refused->text.c_str());
  }
  if (!IsMultipart(type)) {
    return refuse(400, "Error: multipart form expected");
  }
  x.post = MHD_create_post_processor(connection, kPostBufferBytes, OnPostPart, &request.upload);
  if (!x.post) {
    return refuse(400, "Error: multipart form expected");
  }
  if (std::optional<Reply> refused = handlers.OpenUploadFolder(request)) {
    return refuse(refused->status, refused->text.c_str());
  }
  return true;
}

bool UpdateServer::Impl::Take(Exchange& x, const char* data, size_t size) {
  x.received += size;
  // Counted as it arrives: only a chunked body gets past a cap the announced length was held to,
  // and it has no end of its own to read to.
  uint64_t cap = x.request.route == Route::kLogUpload ? options.limits.maxUploadBytes : kMaxFormBytes;
  if (x.received > cap) {
    return false;
  }
  if (x.refusal) {
    return true;
  }
  if (x.request.route != Route::kLogUpload) {
    x.request.body.append(data, size);
    return true;
  }
  // The rest of a refused upload is read and dropped, so the connection stays in step.
  if (MHD_post_process(x.post, data, size) != MHD_YES || x.request.upload.failed || x.request.upload.malformed) {
    x.refusal = Handlers::Text(x.request.upload.failed ? 500 : 400, "Error: upload not stored");
  }
  return true;
}

MHD_Result UpdateServer::Impl::OnPostPart(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                                          const char*, const char* data, uint64_t offset, size_t size) {
  auto* upload = static_cast<Upload*>(cls);
  std::string part = key ? key : "";
  // The library starts each part's offset at 0; a part of the same name as the one before
  // shows as an offset going back to 0 after content.
  if (offset == 0 && (!upload->started || part != upload->part || upload->partBytes > 0)) {
    upload->started = true;
    upload->part = part;
    upload->partBytes = 0;
    switch (upload->parts.BeginPart(part)) {
      case LogUploadParts::Begin::kIgnore:
        break;
      case LogUploadParts::Begin::kSecondFile:
        upload->malformed = true;
        return MHD_NO;
      case LogUploadParts::Begin::kFile:
        upload->fd = CreateTemporary(upload->deviceLogs.Fd(), &upload->tempName);
        if (upload->fd < 0) {
          upload->failed = true;
          return MHD_NO;
        }
        break;
    }
  }
  upload->partBytes += size;
  switch (upload->parts.TakeData(data, size)) {
    case LogUploadParts::Data::kNameTooLong:
      upload->malformed = true;
      return MHD_NO;
    case LogUploadParts::Data::kFile:
      while (size > 0) {
        ssize_t n = ::write(upload->fd, data, size);
        if (n <= 0) {
          upload->failed = true;
          return MHD_NO;
        }
        data += n;
        size -= static_cast<size_t>(n);
      }
      break;
    case LogUploadParts::Data::kName:
    case LogUploadParts::Data::kIgnore:
      break;
  }
  return MHD_YES;
}

Reply UpdateServer::Impl::Finish(Exchange& x) {
  if (x.request.route == Route::kLogUpload) {
    // The end of the body is where an unfinished multipart form shows.
    bool complete = MHD_destroy_post_processor(x.post) == MHD_YES;
    x.post = nullptr;
    if (!complete) {
      x.request.upload.Discard();
      return Handlers::Text(400, "Error: upload not stored");
    }
  }
  return handlers.Finish(x.request);
}

MHD_Result UpdateServer::Impl::OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                        const char*, const char* data, size_t* size, void** context) {
  auto* self = static_cast<Impl*>(cls);
  auto* x = static_cast<Exchange*>(*context);
  if (!x) {
    x = new Exchange;
    *context = x;
    x->method = method;
    x->path = url;
    x->request.route = FindRoute(x->method, x->path, &x->request.name);
    {
      std::lock_guard<std::mutex> lock(self->linksMutex);
      auto link = self->links.find(connection);
      if (link != self->links.end()) {
        link->second.inRequest = true;
      }
    }
    // A refusal here is queued before the library reads any of the body.
    self->Begin(connection, *x);
    return MHD_YES;
  }
  if (*size > 0) {
    size_t piece = *size;
    *size = 0;
    if (x->answered) {
      return MHD_YES;
    }
    return self->Take(*x, data, piece) ? MHD_YES : MHD_NO;
  }
  if (x->answered) {
    return MHD_YES;
  }
  if (x->refusal) {
    x->request.upload.Discard();
    return self->Queue(connection, *x, std::move(*x->refusal));
  }
  return self->Queue(connection, *x, self->Finish(*x));
}

// Method and path only: the query, the body and the headers may carry secrets.
void UpdateServer::Impl::OnCompleted(void* cls, MHD_Connection* connection, void** context,
                                     MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  std::unique_ptr<Exchange> x(static_cast<Exchange*>(*context));
  *context = nullptr;
  {
    std::lock_guard<std::mutex> lock(self->linksMutex);
    auto link = self->links.find(connection);
    if (link != self->links.end()) {
      link->second.inRequest = false;
      link->second.waitingSince = Clock::now();
      // A client that has closed its side sends no further request; ending the connection now
      // frees it at once instead of at the header deadline.
      char byte;
      if (link->second.fd >= 0 && ::recv(link->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ::shutdown(link->second.fd, SHUT_RDWR);
        link->second.fd = -1;
      }
    }
  }
  if (!x) {
    return;
  }
  auto elapsed = Clock::now() - x->start;
  const Request::Notes& notes = x->request.notes;
  RequestRecord record;
  record.client = ClientAddress(connection);
  record.method = x->method;
  record.path = x->path;
  record.status = x->status;
  record.bytes = x->bytes;
  record.ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  record.serial = notes.serial;
  std::string token = notes.newToken.empty() ? x->request.token : notes.newToken;
  if (!notes.serial.empty() && !token.empty()) {
    record.session = SessionLogId(token);
  }
  record.release = notes.release;
  record.file = notes.file;
  LogRequest(record);
  const char* endpoint = EndpointName(x->request.route);
  self->metrics.CountRequest(endpoint, x->status, x->bytes, std::chrono::duration<double>(elapsed).count());
  if (!notes.login.empty()) {
    self->metrics.CountLogin(notes.login);
  }
  if (x->request.route == Route::kLogUpload && x->status == 200) {
    self->metrics.CountUpload(x->received);
  }
}

void UpdateServer::Impl::OnConnection(void* cls, MHD_Connection* connection, void**,
                                      MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  std::lock_guard<std::mutex> lock(self->linksMutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto link = self->links.find(connection);
    if (link != self->links.end()) {
      auto count = self->perAddress.find(link->second.address);
      if (count != self->perAddress.end() && --count->second == 0) {
        self->perAddress.erase(count);
      }
      self->links.erase(link);
    }
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  Link link;
  link.fd = info ? info->connect_fd : -1;
  link.address = ClientAddress(connection);
  link.waitingSince = Clock::now();
  // Counted here rather than by the library so that a trusted front, which carries many
  // devices on connections of its own address, can be let past the bound.
  const auto& fronts = self->options.limits.frontAddresses;
  if (std::find(fronts.begin(), fronts.end(), link.address) == fronts.end() &&
      ++self->perAddress[link.address] > self->options.limits.maxConnectionsPerAddress) {
    if (link.fd >= 0) {
      ::shutdown(link.fd, SHUT_RDWR);
    }
    link.fd = -1;
  }
  self->links[connection] = link;
}

// The library's time-out counts silence only, so a client sending a byte now and then would hold
// its connection for ever; a request's headers get a deadline of their own. Shutting the socket
// down lets the library close the connection as it does any that the peer ended.
void UpdateServer::Impl::SweepSlowHeaders() {
  if (draining.load()) {
    return;
  }
  auto deadline = std::chrono::seconds(options.limits.headerDeadlineSeconds);
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(linksMutex);
  for (auto& [connection, link] : links) {
    if (!link.inRequest && link.fd >= 0 && now - link.waitingSince > deadline) {
      ::shutdown(link.fd, SHUT_RDWR);
      link.fd = -1;
    }
  }
}

MHD_Result UpdateServer::Impl::OnAdmin(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                       const char*, const char* data, size_t* size, void** context) {
  auto* self = static_cast<Impl*>(cls);
  auto* x = static_cast<AdminExchange*>(*context);
  if (!x) {
    x = new AdminExchange;
    *context = x;
    x->request.method = method;
    x->request.path = url;
    // A form body larger than any console form is refused before it is read.
    std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos ||
        (!length.empty() && std::stoul(length) > kMaxConsoleFormBytes)) {
      x->answered = true;
      return QueueText(connection, 413, "Too large\n", "text/plain");
    }
    return MHD_YES;
  }
  if (*size > 0) {
    x->request.body.append(data, *size);
    *size = 0;
    // Only a chunked body gets here past the bound: it has no end to read to.
    return x->request.body.size() > kMaxConsoleFormBytes ? MHD_NO : MHD_YES;
  }
  if (x->answered) {
    return MHD_YES;
  }
  x->answered = true;
  std::string_view path = url;
  bool read = x->request.method == "GET" || x->request.method == "HEAD";
  if (read && path == "/metrics") {
    return QueueText(connection, 200, self->metrics.Render(self->handlers.Gauges()),
                     "text/plain; version=0.0.4; charset=utf-8");
  }
  if (read && path == "/health") {
    std::string why;
    bool healthy = self->handlers.Healthy(&why);
    return QueueText(connection, healthy ? 200 : 503, healthy ? "ok\n" : why + "\n", "text/plain");
  }
  ConsoleRequest& request = x->request;
  request.client = ClientAddress(connection);
  request.host = Header(connection, MHD_HTTP_HEADER_HOST);
  request.origin = Header(connection, "Origin");
  request.fetchSite = Header(connection, "Sec-Fetch-Site");
  request.token = CookieToken(connection, kConsoleCookie);
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<std::map<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
        return MHD_YES;
      },
      &request.query);
  return QueueReply(connection, self->console->Handle(request));
}

void UpdateServer::Impl::OnAdminCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<AdminExchange*>(*context);
  *context = nullptr;
}

void UpdateServer::Impl::Drain() {
  draining = true;
  auto deadline = Clock::now() + kDrainLimit;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(linksMutex);
      if (links.empty()) {
        return;
      }
      auto now = Clock::now();
      for (auto& [connection, link] : links) {
        if (!link.inRequest && link.fd >= 0 && now - link.waitingSince > kDrainIdle) {
          ::shutdown(link.fd, SHUT_RDWR);
          link.fd = -1;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  LogLine("stopping with answers still in flight");
}

UpdateServer::UpdateServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Bind(std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(impl_->options.root, ec)) {
    *error = "no folder " + impl_->options.root.string();
    return false;
  }
  if (!ListenOn(impl_->options.host, impl_->options.port, &impl_->listenFd, &impl_->port, error)) {
    return false;
  }
  if (impl_->options.adminPort >= 0 &&
      !ListenOn(impl_->options.adminHost, impl_->options.adminPort, &impl_->adminFd, &impl_->adminPort, error)) {
    return false;
  }
  impl_->handlers.SetPort(impl_->port);
  if (!impl_->handlers.Prepare(error)) {
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    return false;
  }
  impl_->console = std::make_unique<Console>(impl_->handlers.SharedStore(), impl_->handlers.Devices(),
                                             impl_->options.root, impl_->options.UsesTls());
  return true;
}

int UpdateServer::Port() const { return impl_->port; }

std::string UpdateServer::Address() const { return impl_->options.host + ":" + std::to_string(impl_->port); }

std::string UpdateServer::AdminAddress() const {
  return impl_->adminFd < 0 && !impl_->admin ? "" : impl_->options.adminHost + ":" + std::to_string(impl_->adminPort);
}

bool UpdateServer::Run() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.stateMutex);
    if (impl.stopRequested) {
      return true;
    }
  }
  if (impl.listenFd < 0) {
    return false;
  }
  const ServerLimits& limits = impl.options.limits;
  // ITC lets a stopping server stop accepting while it finishes the answers in flight.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_USE_ITC;
  std::vector<MHD_OptionItem> tls;
  if (impl.options.UsesTls()) {
    flags |= MHD_USE_TLS;
    tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl.options.tlsCertificatePem.c_str())});
    tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.options.tlsKeyPem.c_str())});
    // TLS 1.2 stays: Windows' TLS before Windows 11 and Server 2022 (and Wine's) ends there.
    tls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  tls.push_back({MHD_OPTION_END, 0, nullptr});
  // Event-driven workers: a connection costs memory, not a thread, so idle or slow clients
  // cannot take the workers away from the devices.
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnAccess, &impl, MHD_OPTION_EXTERNAL_LOGGER, &LibraryLog, nullptr,
      MHD_OPTION_ARRAY, tls.data(), MHD_OPTION_LISTEN_SOCKET, impl.listenFd, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(std::max(1, impl.options.threads)), MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits.connectionMemoryBytes, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted,
      &impl, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl, MHD_OPTION_END);
  if (!impl.daemon) {
    LogLine("cannot start the HTTP service");
    return false;
  }
  // The library closes the listening socket when it stops.
  impl.listenFd = -1;
  if (impl.adminFd >= 0) {
    // The console's password and cookie travel here: with a certificate, the admin address speaks TLS too.
    impl.admin = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | (impl.options.UsesTls() ? MHD_USE_TLS : 0), 0, nullptr,
        nullptr, &Impl::OnAdmin, &impl, MHD_OPTION_EXTERNAL_LOGGER, &LibraryLog, nullptr, MHD_OPTION_ARRAY, tls.data(),
        MHD_OPTION_LISTEN_SOCKET, impl.adminFd, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.headerDeadlineSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemoryBytes,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnAdminCompleted, &impl, MHD_OPTION_END);
    if (!impl.admin) {
      LogLine("cannot start the admin service");
      MHD_stop_daemon(impl.daemon);
      impl.daemon = nullptr;
      return false;
    }
    impl.adminFd = -1;
  }
  {
    std::unique_lock<std::mutex> lock(impl.stateMutex);
    while (!impl.stopRequested) {
      impl.stateChanged.wait_for(lock, std::chrono::milliseconds(250));
      lock.unlock();
      impl.SweepSlowHeaders();
      impl.handlers.Housekeeping();
      lock.lock();
    }
  }
  MHD_socket listening = MHD_quiesce_daemon(impl.daemon);
  if (listening != MHD_INVALID_SOCKET) {
    ::close(listening);
  }
  impl.Drain();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  if (impl.admin) {
    MHD_stop_daemon(impl.admin);
    impl.admin = nullptr;
  }
  return true;
}

void UpdateServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->stopRequested = true;
  impl_->stateChanged.notify_all();
}

}  // namespace qrv::server
