// One request as the scripts see it, apart from the HTTP library that carried it, and the answer
// they give.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/log_store.h"
#include "device_api/upload_parts.h"
#include "fleet/sessions.h"
#include "http/reply.h"
#include "http/service.h"

namespace qrv::server {

enum class Route { kNone, kUpdate, kGet, kLogSetDir, kLogUpload, kManual, kReport, kClient, kManuals };

// The script or folder a method and path name; `name` gets the file asked for below a folder.
Route FindRoute(std::string_view method, std::string_view url, std::string* name);

// A form field or file line as a non-negative decimal of at most 9 digits, spaces and line ends around it.
std::optional<long> ParseNumber(std::string_view text);

// The upload being received: the "file" part goes straight into a temporary file.
struct Upload : MultipartReader::Sink {
  FolderHandle deviceLogs;
  int fd = -1;
  std::string tempName;
  LogUploadParts parts;
  std::string part;  // the name of the part being read
  uint64_t partBytes = 0;
  bool started = false;
  bool failed = false;     // ours: the file could not be written
  bool malformed = false;  // theirs: a second file part, a name too long

  ~Upload() override { Discard(); }

  // The library starts each part's offset at 0; a part of the same name as the one before
  // shows as an offset going back to 0 after content.
  bool Take(const std::string& key, const char* data, uint64_t offset, size_t size) override;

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

struct Request {
  Route route = Route::kNone;
  std::string name;                // the file asked for below client/ or manuals/
  std::string body;                // form requests
  std::string token;               // the session cookie's value, or empty
  std::string host;                // the Host header as sent
  std::string forwardedProto;      // X-Forwarded-Proto from a front, as sent
  std::string client;              // the device's address: the peer's, or the one a front names
  std::string acceptEncoding;      // as sent
  bool ranged = false;             // a Range header came
  std::optional<Session> session;  // uploads: found before the body is read
  Upload upload;
  // What the handlers learnt for the request's log line and counters, whatever they answered.
  struct Notes {
    std::string serial;
    std::string login;     // file-list requests: one of kLoginResults
    std::string newToken;  // a session opened by this request
    int64_t release = 0;
    long file = -1;
    std::string failure;  // an answer of 503 for a failure: "database" or "storage"
  };
  mutable Notes notes;
};

}  // namespace qrv::server
