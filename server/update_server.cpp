#include "update_server.h"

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
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "card_index.h"
#include "devices.h"
#include "form.h"
#include "log.h"
#include "log_store.h"
#include "names.h"
#include "sessions.h"
#include "upload_parts.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFormBytes = 64 * 1024;
constexpr size_t kMaxUrlBytes = 499;  // the updater's URL buffer holds 500 bytes with the NUL
// Bigger pieces of a file answer mean fewer copies; this is what an answer in flight holds.
constexpr size_t kChunkBytes = 128 * 1024;
constexpr size_t kPostBufferBytes = 16 * 1024;
constexpr char kClientFile[] = "qrv-i.exe";

// A Host header fit to be copied into a URL: host name or address characters and a port.
bool IsUsableHost(const std::string& host) {
  if (host.empty() || host.size() > 255) {
    return false;
  }
  for (char c : host) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Non-negative decimal of at most 9 digits.
std::optional<long> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// The upload being received: the "file" part goes straight into a temporary file.
struct Upload {
  FolderHandle deviceLogs;
  int fd = -1;
  std::string tempName;
  LogUploadParts parts;
  std::string part;  // the name of the part being read
  uint64_t partBytes = 0;
  bool started = false;
  bool failed = false;     // ours: the file could not be written
  bool malformed = false;  // theirs: a second file part, a name too long

  ~Upload() { Discard(); }

  // Before a refusal is answered, so no temporary file outlives the answer.
  void Discard() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (!tempName.empty() && deviceLogs.Ok()) {
      ::unlinkat(deviceLogs.Fd(), tempName.c_str(), 0);
      tempName.clear();
    }
  }
};

// An answer to queue: text, or a file from disk after a prefix.
struct Reply {
  int status = 200;
  std::string text;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  int fileFd = -1;  // owned until queued
  uint64_t fileSize = 0;
  std::string prefix;
};

// Sends `prefix` and then the file; the file is read while the answer goes out.
struct FileSource {
  int fd;
  std::string prefix;
  ~FileSource() { ::close(fd); }
};

ssize_t ReadFileSource(void* cls, uint64_t pos, char* buffer, size_t max) {
  auto* source = static_cast<FileSource*>(cls);
  if (pos < source->prefix.size()) {
    size_t n = std::min(max, source->prefix.size() - static_cast<size_t>(pos));
    std::copy_n(source->prefix.data() + pos, n, buffer);
    return static_cast<ssize_t>(n);
  }
  ssize_t n = ::pread(source->fd, buffer, max, static_cast<off_t>(pos - source->prefix.size()));
  // A file cut short while it is sent ends the connection rather than pad the answer.
  return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeFileSource(void* cls) { delete static_cast<FileSource*>(cls); }

enum class Route { kNone, kUpdate, kGet, kLogSetDir, kLogUpload, kManual, kClient, kManuals };

Route FindRoute(std::string_view method, std::string_view url, std::string* name) {
  bool post = method == "POST";
  if (post && url == "/script/update.php") return Route::kUpdate;
  if (post && url == "/script/get.php") return Route::kGet;
  if (post && url == "/script/logsetdir.php") return Route::kLogSetDir;
  if (post && url == "/script/logupload.php") return Route::kLogUpload;
  if (post && url == "/script/manual.php") return Route::kManual;
  if (method != "GET" && method != "HEAD") {
    return Route::kNone;
  }
  for (auto [prefix, route] : {std::pair<std::string_view, Route>{"/client/", Route::kClient},
                               std::pair<std::string_view, Route>{"/manuals/", Route::kManuals}}) {
    if (url.substr(0, prefix.size()) == prefix) {
      *name = std::string(url.substr(prefix.size()));
      return route;
    }
  }
  return Route::kNone;
}

// What the server knows of one connection, for the deadline on request headers.
struct Link {
  int fd = -1;
  Clock::time_point waitingSince;
  bool inRequest = false;
};

// One request from its headers to its completion.
struct Exchange {
  Route route = Route::kNone;
  std::string method;
  std::string path;
  std::string name;  // the file asked for below client/ or manuals/
  Clock::time_point start = Clock::now();
  int status = 0;
  uint64_t bytes = 0;
  bool answered = false;
  uint64_t received = 0;
  std::string body;  // form requests
  std::optional<Reply> refusal;  // given once the body has been read to its end
  std::optional<Session> session;
  std::string token;
  MHD_PostProcessor* post = nullptr;
  Upload upload;

  ~Exchange() {
    if (post) {
      MHD_destroy_post_processor(post);
    }
  }
};

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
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

}  // namespace

struct UpdateServer::Impl {
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        devices(options.root),
        index(options.root / "card", options.root / "manifest-check.txt") {}
  ~Impl();

  // The library's callbacks, each handed the Impl as its closure.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* data,
                             size_t* size, void** context);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code);
  static MHD_Result OnPostPart(void* cls, MHD_ValueKind kind, const char* key,
                               const char* filename, const char* contentType,
                               const char* transferEncoding, const char* data, uint64_t offset,
                               size_t size);

  // The first call, with the headers: false when the request has been answered already.
  bool Begin(MHD_Connection* connection, Exchange& x);
  // A piece of the body: false when the connection must be closed at once.
  bool Take(Exchange& x, const char* data, size_t size);
  Reply Finish(MHD_Connection* connection, Exchange& x);
  MHD_Result Queue(MHD_Connection* connection, Exchange& x, Reply reply);
  MHD_Result Refuse(MHD_Connection* connection, Exchange& x, int status, const char* text);

  std::string Scheme(MHD_Connection* connection) const;
  std::string BaseUrl(MHD_Connection* connection) const;
  std::string SessionToken(MHD_Connection* connection) const;
  std::string ChooseManual(const std::string& serial) const;
  Reply Text(int status, std::string text) const;
  Reply DeviceForm(Exchange& x, std::map<std::string, std::string>* form);
  Reply OnUpdate(MHD_Connection* connection, Exchange& x);
  Reply OnGet(Exchange& x);
  Reply OnLogSetDir(Exchange& x);
  Reply OnLogUpload(Exchange& x);
  Reply OnManual(MHD_Connection* connection, Exchange& x);
  Reply ServeFolder(const fs::path& folder, const std::string& name);
  void SweepSlowHeaders();

  ServerOptions options;
  DeviceStore devices;
  CardIndex index;
  SessionStore sessions;
  int listenFd = -1;
  int port = -1;
  MHD_Daemon* daemon = nullptr;

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopRequested = false;

  std::mutex linksMutex;
  std::map<MHD_Connection*, Link> links;
};

UpdateServer::Impl::~Impl() {
  if (listenFd >= 0) {
    ::close(listenFd);
  }
}

// The scheme the client used: ours, unless a front that ended the client's TLS says which one
// the client spoke. The header only ever changes what this same client is told.
std::string UpdateServer::Impl::Scheme(MHD_Connection* connection) const {
  std::string forwarded = Header(connection, "X-Forwarded-Proto");
  if (EqualsNoCase(forwarded, "https")) {
    return "https://";
  }
  if (EqualsNoCase(forwarded, "http")) {
    return "http://";
  }
  return options.UsesTls() ? "https://" : "http://";
}

std::string UpdateServer::Impl::BaseUrl(MHD_Connection* connection) const {
  std::string host = Header(connection, MHD_HTTP_HEADER_HOST);
  if (IsUsableHost(host)) {
    return Scheme(connection) + host;
  }
  std::string bound = options.host;
  if (bound == "0.0.0.0" || bound.empty()) {
    bound = "127.0.0.1";
  }
  return Scheme(connection) + bound + ":" + std::to_string(port);
}

std::string UpdateServer::Impl::SessionToken(MHD_Connection* connection) const {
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
    std::string token = CookieValue(header, kSessionCookie);
    if (!token.empty()) {
      return token;
    }
  }
  return {};
}

// manuals/<serial>.pdf when present; otherwise the first PDF by name that is not some other
// device's own manual.
std::string UpdateServer::Impl::ChooseManual(const std::string& serial) const {
  fs::path folder = options.root / "manuals";
  std::error_code ec;
  if (fs::is_regular_file(folder / (serial + ".pdf"), ec)) {
    return serial + ".pdf";
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 5 || name.substr(name.size() - 4) != ".pdf") {
      continue;
    }
    if (!it->is_regular_file(ec) || devices.Exists(name.substr(0, name.size() - 4))) {
      continue;
    }
    names.push_back(name);
  }
  if (names.empty()) {
    return {};
  }
  return *std::min_element(names.begin(), names.end());
}

Reply UpdateServer::Impl::Text(int status, std::string text) const {
  Reply reply;
  reply.status = status;
  reply.text = std::move(text);
  return reply;
}

Reply UpdateServer::Impl::DeviceForm(Exchange& x, std::map<std::string, std::string>* form) {
  *form = ParseForm(x.body);
  if (!devices.Verify((*form)["serial"], (*form)["pwd"])) {
    return Text(403, "Invalid serial number or password");
  }
  return Text(0, "");
}

Reply UpdateServer::Impl::OnUpdate(MHD_Connection* connection, Exchange& x) {
  std::map<std::string, std::string> form;
  if (Reply refused = DeviceForm(x, &form); refused.status != 0) {
    return refused;
  }
  const std::string& serial = form["serial"];
  std::ifstream versionFile(options.root / "client" / "version", std::ios::binary);
  std::string versionText;
  std::getline(versionFile, versionText);
  std::optional<long> newest = ParseNumber(versionText);
  std::optional<long> device = ParseNumber(form["clientversion"]);
  if (newest && device && *device < *newest) {
    std::error_code ec;
    if (fs::is_regular_file(options.root / "client" / kClientFile, ec)) {
      std::string url = BaseUrl(connection) + "/client/" + kClientFile;
      if (url.size() > kMaxUrlBytes) {
        LogLine("client update not offered: its URL is longer than 499 bytes");
        return Text(500, "Error: client download URL too long");
      }
      return Text(200, "Client Update: " + url);
    }
    LogLine("client/version is newer than the device's but client/qrv-i.exe is missing");
  }
  std::shared_ptr<const CardList> list = index.Refresh();
  if (list->empty()) {
    LogLine("no files in card/: nothing to list");
    return Text(503, "Error: no files to offer");
  }
  std::optional<std::string> answer = EncodeListAnswer(*list);
  if (!answer) {
    LogLine("card/ holds more than 65535 files: the list cannot carry them");
    return Text(503, "Error: too many files");
  }
  std::string token = sessions.Create(serial, list);
  if (token.empty()) {
    return Text(500, "Error: cannot open a session");
  }
  Reply reply = Text(200, std::move(*answer));
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE,
                             std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
  return reply;
}

Reply UpdateServer::Impl::OnGet(Exchange& x) {
  auto form = ParseForm(x.body);
  const std::string& f = form["f"];
  if (f == "-1") {
    sessions.End(x.token);
    return Text(200, "OK");
  }
  std::optional<Session> session = sessions.Find(x.token);
  if (!session) {
    return Text(403, "Forbidden: no session");
  }
  std::optional<long> at = ParseNumber(f);
  if (!at || static_cast<size_t>(*at) >= session->list->size()) {
    return Text(404, "Not found");
  }
  const CardFile& file = (*session->list)[static_cast<size_t>(*at)];
  Reply reply = ServeFolder(file.disk.parent_path(), file.disk.filename().string());
  if (reply.fileFd < 0) {
    LogLine("cannot open listed file " + file.name);
    return reply;
  }
  reply.prefix = "BF";
  reply.contentType = "application/octet-stream";
  return reply;
}

Reply UpdateServer::Impl::OnLogSetDir(Exchange& x) {
  std::optional<Session> session = sessions.Find(x.token);
  if (!session) {
    return Text(403, "Forbidden: no session");
  }
  auto form = ParseForm(x.body);
  std::string dir;
  if (!NormalizeLogDir(form["dir"], &dir)) {
    LogLine("refused log folder announced by " + session->serial);
    sessions.SetLogDir(x.token, "", true);
    return Text(403, "Forbidden path");
  }
  sessions.SetLogDir(x.token, dir, false);
  return Text(200, "OK");
}

Reply UpdateServer::Impl::OnLogUpload(Exchange& x) {
  Upload& upload = x.upload;
  if (upload.failed) {
    return Text(500, "Error: upload not stored");
  }
  if (!upload.parts.sawFile()) {
    return Text(400, "Error: no file part");
  }
  const std::string& name = upload.parts.name();
  if (!IsSafeComponent(name)) {
    LogLine("refused log file name from " + x.session->serial);
    return Text(403, "Forbidden path");
  }
  FolderHandle folder = OpenFolderBelow(upload.deviceLogs.Fd(), x.session->logDir);
  bool closed = ::close(upload.fd) == 0;
  upload.fd = -1;
  std::string target = x.session->serial + "/" + x.session->logDir + "/" + name;
  if (!folder.Ok()) {
    LogLine("cannot open log folder " + target + ": " + std::strerror(errno));
    return Text(500, "Error: upload not stored");
  }
  // renameat replaces a link of that name instead of following it.
  if (!closed || ::renameat(upload.deviceLogs.Fd(), upload.tempName.c_str(), folder.Fd(),
                            name.c_str()) != 0) {
    LogLine("cannot store log " + target);
    return Text(500, "Error: upload not stored");
  }
  upload.tempName.clear();
  return Text(200, "OK");
}

Reply UpdateServer::Impl::OnManual(MHD_Connection* connection, Exchange& x) {
  std::map<std::string, std::string> form;
  if (Reply refused = DeviceForm(x, &form); refused.status != 0) {
    return refused;
  }
  std::string name = ChooseManual(form["serial"]);
  if (name.empty()) {
    return Text(404, "No manual available");
  }
  std::string url = BaseUrl(connection) + "/manuals/" + PercentEncodePathSegment(name);
  if (url.size() > kMaxUrlBytes) {
    return Text(500, "Error: manual URL too long");
  }
  return Text(200, "PDF AT: " + url);
}

Reply UpdateServer::Impl::ServeFolder(const fs::path& folder, const std::string& name) {
  if (!IsSafeComponent(name)) {
    return Text(404, "Not found");
  }
  int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      ::close(fd);
    }
    return Text(404, "Not found");
  }
  Reply reply;
  reply.fileFd = fd;
  reply.fileSize = static_cast<uint64_t>(st.st_size);
  bool pdf = name.size() > 4 && name.substr(name.size() - 4) == ".pdf";
  reply.contentType = pdf ? "application/pdf" : "application/octet-stream";
  return reply;
}

MHD_Result UpdateServer::Impl::Queue(MHD_Connection* connection, Exchange& x, Reply reply) {
  MHD_Response* response;
  if (reply.fileFd >= 0) {
    auto* source = new FileSource{reply.fileFd, std::move(reply.prefix)};
    x.bytes = source->prefix.size() + reply.fileSize;
    response = MHD_create_response_from_callback(x.bytes, kChunkBytes, ReadFileSource, source,
                                                 FreeFileSource);
    if (!response) {
      delete source;
    }
  } else {
    x.bytes = reply.text.size();
    response = MHD_create_response_from_buffer(reply.text.size(), reply.text.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (!response) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  x.status = reply.status;
  x.answered = true;
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// An answer before any of the body has been read: the library then closes the connection
// instead of reading on, so no byte of a refused body is ever taken for a request.
MHD_Result UpdateServer::Impl::Refuse(MHD_Connection* connection, Exchange& x, int status,
                                      const char* text) {
  Reply reply = Text(status, text);
  reply.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(connection, x, std::move(reply));
}

bool UpdateServer::Impl::Begin(MHD_Connection* connection, Exchange& x) {
  auto refuse = [&](int status, const char* text) {
    Refuse(connection, x, status, text);
    return false;
  };
  if (x.route == Route::kNone) {
    return refuse(404, "Not found");
  }
  if (x.route == Route::kClient || x.route == Route::kManuals) {
    return true;
  }
  // The library undoes chunking itself; any other coding would hide the body's real size.
  std::string transfer = Header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  if (!transfer.empty() && !EqualsNoCase(transfer, "chunked")) {
    return refuse(501, "Error: transfer coding not supported");
  }
  if (!transfer.empty() &&
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    return refuse(400, "Error: both a length and a transfer coding");
  }
  std::string coding = Header(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
  if (!coding.empty() && !EqualsNoCase(coding, "identity")) {
    return refuse(415, "Error: content coding not supported");
  }
  std::string type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  uint64_t announced = 0;
  if (const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    announced = std::strtoull(length, nullptr, 10);
  }
  x.token = SessionToken(connection);
  if (x.route != Route::kLogUpload) {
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
  x.session = sessions.Find(x.token);
  if (!x.session || x.session->logDirRefused) {
    return refuse(403, x.session ? "Forbidden path" : "Forbidden: no session");
  }
  if (!IsMultipart(type)) {
    return refuse(400, "Error: multipart form expected");
  }
  x.post = MHD_create_post_processor(connection, kPostBufferBytes, OnPostPart, &x.upload);
  if (!x.post) {
    return refuse(400, "Error: multipart form expected");
  }
  x.upload.deviceLogs = OpenDeviceLogs(options.root, x.session->serial);
  if (!x.upload.deviceLogs.Ok()) {
    LogLine("cannot open logs/" + x.session->serial + ": " + std::strerror(errno));
    return refuse(500, "Error: cannot store");
  }
  return true;
}

bool UpdateServer::Impl::Take(Exchange& x, const char* data, size_t size) {
  x.received += size;
  // Counted as it arrives: only a chunked body gets past a cap the announced length was held to,
  // and it has no end of its own to read to.
  uint64_t cap = x.route == Route::kLogUpload ? options.limits.maxUploadBytes : kMaxFormBytes;
  if (x.received > cap) {
    return false;
  }
  if (x.refusal) {
    return true;
  }
  if (x.route != Route::kLogUpload) {
    x.body.append(data, size);
    return true;
  }
  // The rest of a refused upload is read and dropped, so the connection stays in step.
  if (MHD_post_process(x.post, data, size) != MHD_YES || x.upload.failed || x.upload.malformed) {
    x.refusal = Text(x.upload.failed ? 500 : 400, "Error: upload not stored");
  }
  return true;
}

MHD_Result UpdateServer::Impl::OnPostPart(void* cls, MHD_ValueKind, const char* key, const char*,
                                          const char*, const char*, const char* data,
                                          uint64_t offset, size_t size) {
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

Reply UpdateServer::Impl::Finish(MHD_Connection* connection, Exchange& x) {
  switch (x.route) {
    case Route::kUpdate:
      return OnUpdate(connection, x);
    case Route::kGet:
      return OnGet(x);
    case Route::kLogSetDir:
      return OnLogSetDir(x);
    case Route::kLogUpload: {
      // The end of the body is where an unfinished multipart form shows.
      bool complete = MHD_destroy_post_processor(x.post) == MHD_YES;
      x.post = nullptr;
      Reply reply = complete ? OnLogUpload(x) : Text(400, "Error: upload not stored");
      if (reply.status != 200) {
        x.upload.Discard();
      }
      return reply;
    }
    case Route::kManual:
      return OnManual(connection, x);
    case Route::kClient:
      return ServeFolder(options.root / "client", x.name);
    case Route::kManuals:
      return ServeFolder(options.root / "manuals", x.name);
    case Route::kNone:
      break;
  }
  return Text(404, "Not found");
}

MHD_Result UpdateServer::Impl::OnAccess(void* cls, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* data,
                                        size_t* size, void** context) {
  auto* self = static_cast<Impl*>(cls);
  auto* x = static_cast<Exchange*>(*context);
  if (!x) {
    x = new Exchange;
    *context = x;
    x->method = method;
    x->path = url;
    x->route = FindRoute(x->method, x->path, &x->name);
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
    x->upload.Discard();
    return self->Queue(connection, *x, std::move(*x->refusal));
  }
  return self->Queue(connection, *x, self->Finish(connection, *x));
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
    }
  }
  if (!x) {
    return;
  }
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x->start).count();
  LogLine(ClientAddress(connection) + " " + x->method + " " + x->path + " " +
          std::to_string(x->status) + " " + std::to_string(x->bytes) + " " + std::to_string(ms) +
          "ms");
}

void UpdateServer::Impl::OnConnection(void* cls, MHD_Connection* connection, void**,
                                      MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  std::lock_guard<std::mutex> lock(self->linksMutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    self->links.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  Link link;
  link.fd = info ? info->connect_fd : -1;
  link.waitingSince = Clock::now();
  self->links[connection] = link;
}

// The library's time-out counts silence only, so a client sending a byte now and then would hold
// its connection for ever; a request's headers get a deadline of their own. Shutting the socket
// down lets the library close the connection as it does any that the peer ended.
void UpdateServer::Impl::SweepSlowHeaders() {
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

UpdateServer::UpdateServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Bind(std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(impl_->options.root / "card", ec)) {
    *error = "no card/ folder in " + impl_->options.root.string();
    return false;
  }
  std::string where = impl_->options.host + ":" + std::to_string(impl_->options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(impl_->options.port);
  if (::getaddrinfo(impl_->options.host.c_str(), service.c_str(), &hints, &found) != 0) {
    *error = "cannot listen on " + where;
    return false;
  }
  for (addrinfo* a = found; a && impl_->listenFd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    impl_->port = ntohs(bound.ss_family == AF_INET6
                            ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listenFd = fd;
  }
  ::freeaddrinfo(found);
  if (impl_->listenFd < 0) {
    *error = "cannot listen on " + where;
    return false;
  }
  std::shared_ptr<const CardList> list = impl_->index.Refresh();
  LogLine("card/ lists " + std::to_string(list->size()) + " files");
  return true;
}

int UpdateServer::Port() const { return impl_->port; }

std::string UpdateServer::Address() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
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
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> tls;
  if (impl.options.UsesTls()) {
    flags |= MHD_USE_TLS;
    tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl.options.tlsCertificatePem.c_str())});
    tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.options.tlsKeyPem.c_str())});
    // TLS 1.2 stays: Windows' TLS before Windows 11 and Server 2022 (and Wine's) ends there.
    tls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                   const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  tls.push_back({MHD_OPTION_END, 0, nullptr});
  // Event-driven workers: a connection costs memory, not a thread, so idle or slow clients
  // cannot take the workers away from the devices.
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr,
      &Impl::OnAccess, &impl,
      MHD_OPTION_EXTERNAL_LOGGER, &LibraryLog, nullptr,
      MHD_OPTION_ARRAY, tls.data(),
      MHD_OPTION_LISTEN_SOCKET, impl.listenFd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1, impl.options.threads)),
      MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.maxConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemoryBytes,
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &impl,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl,
      MHD_OPTION_END);
  if (!impl.daemon) {
    LogLine("cannot start the HTTP service");
    return false;
  }
  // The library closes the listening socket when it stops.
  impl.listenFd = -1;
  {
    std::unique_lock<std::mutex> lock(impl.stateMutex);
    while (!impl.stopRequested) {
      impl.stateChanged.wait_for(lock, std::chrono::milliseconds(250));
      lock.unlock();
      impl.SweepSlowHeaders();
      lock.lock();
    }
  }
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  return true;
}

void UpdateServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->stopRequested = true;
  impl_->stateChanged.notify_all();
}

}  // namespace qrv::server
