#include "http/service.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "common/form.h"
#include "http/connection_info.h"
#include "http/range.h"

namespace qrv::server {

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

// TLS 1.2 stays: Windows' TLS before Windows 11 and Server 2022 (and Wine's) ends there. The
// server's order wins, and only ephemeral ECDH key exchange is offered, each connection's keys
// forward secret. Windows 7's Schannel speaks ECDHE with an RSA certificate only with AES-CBC
// (SHA-1, SHA-256 or SHA-384 MACs; GCM there needs an ECDSA certificate), on P-256 or P-384;
// Windows 10 and later add ECDHE-RSA with AES-GCM. NORMAL keeps both, and those curves; static
// RSA (no forward secrecy) and finite-field DHE (which no Windows client needs) are dropped.
constexpr char kTlsPriorities[] =
    "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-DHE-RSA:-DHE-DSS";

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

void LibraryLog(void*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  LogLine("http: " + line);
}

MHD_Result OnPostPart(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                      const char* data, uint64_t offset, size_t size) {
  auto* sink = static_cast<MultipartReader::Sink*>(cls);
  return sink->Take(key ? key : "", data, offset, size) ? MHD_YES : MHD_NO;
}

// The built answer to queue: the file straight from the disk (by the kernel's copy, or read and
// encrypted in blocks over TLS), or the text.
MHD_Response* BuildResponse(const Reply& reply, bool tls) {
  MHD_Response* response;
  if (reply.fileFd >= 0) {
    if (tls) {
      auto* slice = new FileSlice{reply.fileFd, reply.fileOffset};
      response = MHD_create_response_from_callback(reply.fileLength, kTlsFileBlockBytes, &ReadFileSlice, slice,
                                                   &CloseFileSlice);
      if (!response) {
        CloseFileSlice(slice);
      }
    } else {
      response = MHD_create_response_from_fd_at_offset64(reply.fileLength, reply.fileFd, reply.fileOffset);
      if (!response) {
        ::close(reply.fileFd);
      }
    }
  } else {
    response =
        MHD_create_response_from_buffer(reply.text.size(), const_cast<char*>(reply.text.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) {
    return nullptr;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  return response;
}

// Bytes of the connection's stream the peer has acknowledged, or none.
std::optional<uint64_t> AckedBytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

// Where the next byte written to the connection falls in its stream: what the peer acknowledged
// and what waits in the kernel's queue.
std::optional<uint64_t> StreamPosition(int fd) {
  std::optional<uint64_t> acked = AckedBytes(fd);
  int queued = 0;
  if (!acked || ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
    return std::nullopt;
  }
  return *acked + static_cast<uint64_t>(std::max(0, queued));
}

// About the head the library writes before a body: status line, headers, Date and length.
uint64_t HeadBytes(const Reply& reply, uint64_t length) {
  uint64_t bytes = 17 + 37 + 18 + std::to_string(length).size() + 2 + 16 + reply.contentType.size();
  for (const auto& [name, value] : reply.headers) {
    bytes += name.size() + value.size() + 4;
  }
  return bytes;
}

}  // namespace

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

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

MultipartReader::~MultipartReader() {
  if (post_) {
    MHD_destroy_post_processor(post_);
  }
}

bool MultipartReader::Feed(const char* data, size_t size) { return MHD_post_process(post_, data, size) == MHD_YES; }

bool MultipartReader::Finish() {
  bool complete = MHD_destroy_post_processor(post_) == MHD_YES;
  post_ = nullptr;
  return complete;
}

std::string RequestHead::Header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  return value ? value : "";
}

bool RequestHead::HasHeader(const char* name) const {
  return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name) != nullptr;
}

std::string RequestHead::Cookie(std::string_view name) const {
  std::vector<std::string> cookies;
  MHD_get_connection_values(
      connection_, MHD_HEADER_KIND,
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

std::string RequestHead::Client() const { return ClientAddress(connection_); }

std::map<std::string, std::string> RequestHead::Query() const {
  std::map<std::string, std::string> query;
  MHD_get_connection_values(
      connection_, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<std::map<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
        return MHD_YES;
      },
      &query);
  return query;
}

std::unique_ptr<MultipartReader> RequestHead::Multipart(MultipartReader::Sink* sink) const {
  MHD_PostProcessor* post = MHD_create_post_processor(connection_, kPostBufferBytes, OnPostPart, sink);
  if (!post) {
    return nullptr;
  }
  return std::make_unique<MultipartReader>(post);
}

// One request while the library holds it.
struct ServiceCall {
  std::unique_ptr<Exchange> exchange;
  RequestHead head;
  Clock::time_point start = Clock::now();
  int status = 0;
  uint64_t bytes = 0;  // the answer's body, as queued
  bool answered = false;
  // Where the answer's body starts in the connection's stream, when the kernel says.
  std::optional<uint64_t> bodyStart{};
};

struct ServiceCallbacks {
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* data, size_t* size, void** context) {
    auto* self = static_cast<HttpService*>(cls);
    auto* call = static_cast<ServiceCall*>(*context);
    if (!call) {
      call = new ServiceCall{self->open_(), RequestHead(connection, method, url)};
      *context = call;
      self->RequestStarted(connection);
      // A refusal here is queued before the library reads any of the body.
      if (std::optional<Reply> refused = call->exchange->Begin(call->head)) {
        // Nothing more is read, so nothing more is owed.
        self->RequestComplete(connection);
        Queue(self, connection, *call, std::move(*refused));
      }
      return MHD_YES;
    }
    if (*size > 0) {
      size_t piece = *size;
      *size = 0;
      self->BodyArrived(connection, piece);
      if (call->answered) {
        return MHD_YES;
      }
      return call->exchange->Take(data, piece) ? MHD_YES : MHD_NO;
    }
    self->RequestComplete(connection);
    if (call->answered) {
      return MHD_YES;
    }
    return Queue(self, connection, *call, call->exchange->Finish());
  }

  static MHD_Result Queue(HttpService* self, MHD_Connection* connection, ServiceCall& call, Reply reply) {
    reply.fileLength = reply.fileSize;
    if (self->config_.ranges && reply.fileFd >= 0 && reply.status == 200) {
      ApplyRange(reply.range.empty() ? call.head.Header(MHD_HTTP_HEADER_RANGE) : reply.range, &reply);
    }
    // A stopping server lets each connection go once its answer is out.
    if (self->draining_.load()) {
      reply.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Response* response = BuildResponse(reply, !self->config_.tlsCertificatePem.empty());
    if (!response) {
      return MHD_NO;
    }
    call.bytes = reply.fileFd >= 0 ? reply.fileLength : reply.text.size();
    call.status = reply.status;
    // Nothing of an earlier answer is still to be written: the library answers one request at a time.
    if (std::optional<uint64_t> position = StreamPosition(ConnectionFd(connection))) {
      call.bodyStart = *position + HeadBytes(reply, call.bytes);
    }
    call.answered = true;
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // Method and path only: the query, the body and the headers may carry secrets.
  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
    auto* self = static_cast<HttpService*>(cls);
    std::unique_ptr<ServiceCall> call(static_cast<ServiceCall*>(*context));
    *context = nullptr;
    self->RequestEnded(connection);
    if (!call) {
      return;
    }
    auto elapsed = Clock::now() - call->start;
    RequestRecord record;
    record.client = ClientAddress(connection);
    record.method = call->head.Method();
    record.path = call->head.Path();
    record.status = call->status;
    record.bytes = call->bytes;
    // An answer cut off counts what the client's side acknowledged of it, not what was queued.
    if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK && call->bodyStart) {
      std::optional<uint64_t> acked = AckedBytes(ConnectionFd(connection));
      uint64_t sent = acked && *acked > *call->bodyStart ? *acked - *call->bodyStart : 0;
      record.bytes = std::min(record.bytes, sent);
    }
    record.ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    call->exchange->Completed(record, std::chrono::duration<double>(elapsed).count());
    if (self->config_.logRequests) {
      LogRequest(record);
    }
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpService*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->Closed(connection);
    } else {
      self->Opened(connection);
    }
  }
};

HttpService::~HttpService() { Stop(); }

bool HttpService::Start(int listenFd, ServiceConfig config, Opener open) {
  config_ = std::move(config);
  open_ = std::move(open);
  bool tls = !config_.tlsCertificatePem.empty();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  // Event-driven workers: a connection costs memory, not a thread, so idle or slow clients
  // cannot take the workers away from the devices.
  if (config_.threads > 0) {
    flags |= MHD_USE_EPOLL;
  }
  // ITC lets a stopping server stop accepting while it finishes the answers in flight.
  if (config_.drainable) {
    flags |= MHD_USE_ITC;
  }
  std::vector<MHD_OptionItem> options;
  if (tls) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config_.tlsCertificatePem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config_.tlsKeyPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  if (config_.threads > 0) {
    options.push_back({MHD_OPTION_THREAD_POOL_SIZE, config_.threads, nullptr});
  }
  if (config_.strict) {
    options.push_back({MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr});
  }
  // Every service sweeps its connections, so it follows each one.
  options.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ServiceCallbacks::OnConnection), this});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &ServiceCallbacks::OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER,
                             &LibraryLog, nullptr, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_LISTEN_SOCKET, listenFd,
                             MHD_OPTION_CONNECTION_LIMIT, config_.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                             config_.timeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, config_.connectionMemoryBytes,
                             MHD_OPTION_NOTIFY_COMPLETED, &ServiceCallbacks::OnCompleted, this, MHD_OPTION_END);
  if (!daemon_) {
    LogLine(std::string("cannot start the ") + config_.name + " service");
    return false;
  }
  return true;
}

void HttpService::Drain() {
  if (!daemon_) {
    return;
  }
  MHD_socket listening = MHD_quiesce_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET) {
    ::close(listening);
  }
  draining_ = true;
  auto deadline = Clock::now() + kDrainLimit;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(linksMutex_);
      if (links_.empty()) {
        return;
      }
      auto now = Clock::now();
      for (auto& [connection, link] : links_) {
        if (!link.inRequest && link.fd >= 0 && now - link.waitingSince > kDrainIdle) {
          Cut(link);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  LogLine("stopping with answers still in flight");
}

void HttpService::Stop() {
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

}  // namespace qrv::server
