#include "update_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "card_index.h"
#include "devices.h"
#include "form.h"
#include "log.h"
#include "names.h"
#include "sessions.h"
#include "upload_parts.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFormBytes = 64 * 1024;
constexpr size_t kMaxUploadBytes = 512u * 1024 * 1024;
constexpr size_t kMaxUrlBytes = 499;  // the updater's URL buffer holds 500 bytes with the NUL
constexpr size_t kChunkBytes = 64 * 1024;
constexpr char kClientFile[] = "qrv-i.exe";

thread_local std::chrono::steady_clock::time_point t_requestStart;

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// Reads a form body, refusing more than the updater ever sends.
bool ReadForm(const httplib::ContentReader& reader, std::string* body) {
  return reader([body](const char* data, size_t length) {
    if (body->size() + length > kMaxFormBytes) {
      return false;
    }
    body->append(data, length);
    return true;
  });
}

// Reads and throws away a body, so a refused request leaves the connection usable.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
    return;
  }
  reader([](const char*, size_t) { return true; });
}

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

// Streams `prefix` and then the file from disk in pieces; the file stays open for the answer.
bool StreamFile(httplib::Response& res, const fs::path& path, const std::string& prefix,
                const std::string& contentType) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Owns the descriptor for as long as the answer is being sent.
  struct Source {
    Source(int f, std::string p) : fd(f), prefix(std::move(p)) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { ::close(fd); }
    int fd;
    std::string prefix;
    std::vector<char> buffer;
  };
  auto source = std::make_shared<Source>(fd, prefix);
  size_t total = prefix.size() + static_cast<size_t>(st.st_size);
  res.status = 200;
  res.set_content_provider(
      total, contentType, [source](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset < source->prefix.size()) {
          size_t n = std::min(length, source->prefix.size() - offset);
          return sink.write(source->prefix.data() + offset, n);
        }
        if (source->buffer.empty()) {
          source->buffer.resize(kChunkBytes);
        }
        size_t want = std::min(length, source->buffer.size());
        off_t at = static_cast<off_t>(offset - source->prefix.size());
        ssize_t n = ::pread(source->fd, source->buffer.data(), want, at);
        // A file cut short while it is sent ends the connection rather than pad the answer.
        if (n <= 0) {
          return false;
        }
        return sink.write(source->buffer.data(), static_cast<size_t>(n));
      });
  return true;
}

// The upload being received: the "file" part goes straight into a temporary file.
struct Upload {
  int fd = -1;
  std::string tempPath;
  LogUploadParts parts;
  bool failed = false;

  ~Upload() {
    if (fd >= 0) {
      ::close(fd);
    }
    if (!tempPath.empty()) {
      ::unlink(tempPath.c_str());
    }
  }
};

}  // namespace

struct UpdateServer::Impl {
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        devices(options.root),
        index(options.root / "card", options.root / "manifest-check.txt") {}

  void Routes();
  std::string BaseUrl(const httplib::Request& req) const;
  std::string SessionToken(const httplib::Request& req) const;
  std::string ChooseManual(const std::string& serial) const;
  // The form of a request that must come from a registered device; false when it has been
  // answered already (too large, or wrong credentials).
  bool ReadDeviceForm(const httplib::ContentReader& reader, httplib::Response& res,
                      std::map<std::string, std::string>* form);
  void OnUpdate(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void OnGet(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader);
  void OnLogSetDir(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void OnLogUpload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void OnManual(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void ServeFolder(const fs::path& folder, const httplib::Request& req, httplib::Response& res);

  ServerOptions options;
  DeviceStore devices;
  CardIndex index;
  SessionStore sessions;
  httplib::Server http;
  int port = -1;
  std::atomic<bool> runEntered{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> runFinished{false};
};

std::string UpdateServer::Impl::BaseUrl(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  if (IsUsableHost(host)) {
    return "http://" + host;
  }
  std::string bound = options.host;
  if (bound == "0.0.0.0" || bound.empty()) {
    bound = "127.0.0.1";
  }
  return "http://" + bound + ":" + std::to_string(port);
}

std::string UpdateServer::Impl::SessionToken(const httplib::Request& req) const {
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    std::string token = CookieValue(req.get_header_value("Cookie", i), kSessionCookie);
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

bool UpdateServer::Impl::ReadDeviceForm(const httplib::ContentReader& reader, httplib::Response& res,
                                        std::map<std::string, std::string>* form) {
  std::string body;
  if (!ReadForm(reader, &body)) {
    Answer(res, 413, "Error: request too large");
    return false;
  }
  *form = ParseForm(body);
  if (!devices.Verify((*form)["serial"], (*form)["pwd"])) {
    Answer(res, 403, "Invalid serial number or password");
    return false;
  }
  return true;
}

void UpdateServer::Impl::OnUpdate(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  std::map<std::string, std::string> form;
  if (!ReadDeviceForm(reader, res, &form)) {
    return;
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
      std::string url = BaseUrl(req) + "/client/" + kClientFile;
      if (url.size() > kMaxUrlBytes) {
        LogLine("client update not offered: its URL is longer than 499 bytes");
        Answer(res, 500, "Error: client download URL too long");
        return;
      }
      Answer(res, 200, "Client Update: " + url);
      return;
    }
    LogLine("client/version is newer than the device's but client/qrv-i.exe is missing");
  }
  std::shared_ptr<const CardList> list = index.Refresh();
  if (list->empty()) {
    LogLine("no files in card/: nothing to list");
    Answer(res, 503, "Error: no files to offer");
    return;
  }
  std::optional<std::string> answer = EncodeListAnswer(*list);
  if (!answer) {
    LogLine("card/ holds more than 65535 files: the list cannot carry them");
    Answer(res, 503, "Error: too many files");
    return;
  }
  std::string token = sessions.Create(serial, list);
  if (token.empty()) {
    Answer(res, 500, "Error: cannot open a session");
    return;
  }
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
  res.status = 200;
  res.set_content(*answer, "application/octet-stream");
}

void UpdateServer::Impl::OnGet(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  std::string body;
  if (!ReadForm(reader, &body)) {
    Answer(res, 413, "Error: request too large");
    return;
  }
  auto form = ParseForm(body);
  const std::string& f = form["f"];
  std::string token = SessionToken(req);
  if (f == "-1") {
    sessions.End(token);
    Answer(res, 200, "OK");
    return;
  }
  std::optional<Session> session = sessions.Find(token);
  if (!session) {
    Answer(res, 403, "Forbidden: no session");
    return;
  }
  std::optional<long> index = ParseNumber(f);
  if (!index || static_cast<size_t>(*index) >= session->list->size()) {
    Answer(res, 404, "Not found");
    return;
  }
  const CardFile& file = (*session->list)[static_cast<size_t>(*index)];
  if (!StreamFile(res, file.disk, "BF", "application/octet-stream")) {
    LogLine("cannot open listed file " + file.name);
    Answer(res, 404, "Not found");
  }
}

void UpdateServer::Impl::OnLogSetDir(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
  std::string body;
  if (!ReadForm(reader, &body)) {
    Answer(res, 413, "Error: request too large");
    return;
  }
  std::string token = SessionToken(req);
  std::optional<Session> session = sessions.Find(token);
  if (!session) {
    Answer(res, 403, "Forbidden: no session");
    return;
  }
  auto form = ParseForm(body);
  std::string dir;
  if (!NormalizeLogDir(form["dir"], &dir)) {
    LogLine("refused log folder announced by " + session->serial);
    sessions.SetLogDir(token, "", true);
    Answer(res, 403, "Forbidden path");
    return;
  }
  sessions.SetLogDir(token, dir, false);
  Answer(res, 200, "OK");
}

void UpdateServer::Impl::OnLogUpload(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
  std::optional<Session> session = sessions.Find(SessionToken(req));
  if (!session || session->logDirRefused) {
    Drain(req, reader);
    Answer(res, 403, session ? "Forbidden path" : "Forbidden: no session");
    return;
  }
  if (!req.is_multipart_form_data()) {
    Drain(req, reader);
    Answer(res, 400, "Error: multipart form expected");
    return;
  }
  fs::path deviceLogs = options.root / "logs" / session->serial;
  std::error_code ec;
  fs::create_directories(deviceLogs, ec);
  if (ec) {
    LogLine("cannot create " + deviceLogs.string() + ": " + ec.message());
    Drain(req, reader);
    Answer(res, 500, "Error: cannot store");
    return;
  }
  Upload upload;
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        switch (upload.parts.BeginPart(part.name)) {
          case LogUploadParts::Begin::kIgnore:
            return true;
          case LogUploadParts::Begin::kSecondFile:
            upload.failed = true;
            return false;
          case LogUploadParts::Begin::kFile:
            break;
        }
        std::string temp = (deviceLogs / ".upload-XXXXXX").string();
        upload.fd = ::mkstemp(temp.data());
        if (upload.fd < 0) {
          upload.failed = true;
          return false;
        }
        upload.tempPath = temp;
        return true;
      },
      [&](const char* data, size_t length) {
        switch (upload.parts.TakeData(data, length)) {
          case LogUploadParts::Data::kIgnore:
          case LogUploadParts::Data::kName:
            return true;
          case LogUploadParts::Data::kNameTooLong:
            return false;
          case LogUploadParts::Data::kFile:
            break;
        }
        while (length > 0) {
          ssize_t n = ::write(upload.fd, data, length);
          if (n <= 0) {
            upload.failed = true;
            return false;
          }
          data += n;
          length -= static_cast<size_t>(n);
        }
        return true;
      });
  if (!read || upload.failed) {
    Answer(res, upload.failed ? 500 : 400, "Error: upload not stored");
    return;
  }
  if (!upload.parts.sawFile()) {
    Answer(res, 400, "Error: no file part");
    return;
  }
  if (!IsSafeComponent(upload.parts.name())) {
    LogLine("refused log file name from " + session->serial);
    Answer(res, 403, "Forbidden path");
    return;
  }
  fs::path folder = deviceLogs;
  if (!session->logDir.empty()) {
    folder /= session->logDir;
  }
  fs::create_directories(folder, ec);
  bool closed = ::close(upload.fd) == 0;
  upload.fd = -1;
  fs::path target = folder / upload.parts.name();
  if (ec || !closed || ::rename(upload.tempPath.c_str(), target.c_str()) != 0) {
    LogLine("cannot store log " + target.string());
    Answer(res, 500, "Error: upload not stored");
    return;
  }
  upload.tempPath.clear();
  Answer(res, 200, "OK");
}

void UpdateServer::Impl::OnManual(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  std::map<std::string, std::string> form;
  if (!ReadDeviceForm(reader, res, &form)) {
    return;
  }
  const std::string& serial = form["serial"];
  std::string name = ChooseManual(serial);
  if (name.empty()) {
    Answer(res, 404, "No manual available");
    return;
  }
  std::string url = BaseUrl(req) + "/manuals/" + PercentEncodePathSegment(name);
  if (url.size() > kMaxUrlBytes) {
    Answer(res, 500, "Error: manual URL too long");
    return;
  }
  Answer(res, 200, "PDF AT: " + url);
}

void UpdateServer::Impl::ServeFolder(const fs::path& folder, const httplib::Request& req,
                                     httplib::Response& res) {
  std::string name = req.matches[1];
  if (!IsSafeComponent(name)) {
    Answer(res, 404, "Not found");
    return;
  }
  bool pdf = name.size() > 4 && name.substr(name.size() - 4) == ".pdf";
  if (!StreamFile(res, folder / name, "", pdf ? "application/pdf" : "application/octet-stream")) {
    Answer(res, 404, "Not found");
  }
}

void UpdateServer::Impl::Routes() {
  auto post = [this](const char* path, auto member) {
    http.Post(path, [this, member](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      (this->*member)(req, res, reader);
    });
  };
  post("/script/update.php", &Impl::OnUpdate);
  post("/script/get.php", &Impl::OnGet);
  post("/script/logsetdir.php", &Impl::OnLogSetDir);
  post("/script/logupload.php", &Impl::OnLogUpload);
  post("/script/manual.php", &Impl::OnManual);
  http.Get(R"(/client/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    ServeFolder(options.root / "client", req, res);
  });
  http.Get(R"(/manuals/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    ServeFolder(options.root / "manuals", req, res);
  });
  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Method and path only: the query, the body and the headers may carry secrets.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    auto now = std::chrono::steady_clock::now();
    long long ms = 0;
    if (t_requestStart.time_since_epoch().count() != 0) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t_requestStart).count();
    }
    t_requestStart = {};
    size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
    LogLine(req.remote_addr + " " + req.method + " " + req.path + " " +
            std::to_string(res.status) + " " + std::to_string(bytes) + " " +
            std::to_string(ms) + "ms");
  });
  http.set_payload_max_length(kMaxUploadBytes);
  // A run is hundreds of small exchanges on one connection: without TCP_NODELAY each answer
  // waits out the client's delayed ACK, and the default keep-alive count reconnects every 5.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(10000);
  int threads = options.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
}

UpdateServer::UpdateServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->Routes();
}

UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Bind(std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(impl_->options.root / "card", ec)) {
    *error = "no card/ folder in " + impl_->options.root.string();
    return false;
  }
  if (impl_->options.port == 0) {
    impl_->port = impl_->http.bind_to_any_port(impl_->options.host);
  } else if (impl_->http.bind_to_port(impl_->options.host, impl_->options.port)) {
    impl_->port = impl_->options.port;
  }
  if (impl_->port <= 0) {
    *error = "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port);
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
  impl_->runEntered = true;
  if (impl_->stopRequested) {
    return true;
  }
  bool ok = impl_->http.listen_after_bind();
  impl_->runFinished = true;
  return ok;
}

void UpdateServer::Stop() {
  impl_->stopRequested = true;
  if (!impl_->runEntered || impl_->runFinished) {
    return;
  }
  // Run may be between its check and the accept loop; stop() only works once the loop runs.
  for (int i = 0; i < 2000 && !impl_->http.is_running() && !impl_->runFinished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http.stop();
}

}  // namespace qrv::server
