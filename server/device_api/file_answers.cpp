// The file answers: a release's file by its index in the session's list (as it is stored, or in a
// stored form the device can use), and the files of client/ and manuals/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/form.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/names.h"
#include "device_api/handlers.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

// Whether an Accept-Encoding value offers `coding` ("zstd;q=0" refuses it; "*" offers any).
bool Offers(std::string_view accept, std::string_view coding) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      return text;
    };
    name = trim(name);
    params = trim(params);
    if (!EqualsNoCase(name, coding) && name != "*") continue;
    // q=0, q=0.0, q=0.000: refused.
    bool refused = params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=' &&
                   params.substr(2).find_first_not_of("0.") == std::string_view::npos;
    return !refused;
  }
  return false;
}

bool IsMd5Hex(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Reply Handlers::OnGet(const Request& request) {
  auto form = ParseForm(request.body);
  const std::string& f = form["f"];
  if (f == "-1") {
    // Only a closing request that was recorded (or had nothing left to record) is answered OK.
    Wrote ended = sessions.End(request.token);
    if (ended.failed()) {
      return Unavailable(request, Failure::kDatabase, "the run was not closed: " + ended.error());
    }
    return TextReply(200, "OK");
  }
  Found<FileSession> session = sessions.FindForFile(request.token);
  if (session.failed()) {
    return Unavailable(request, Failure::kDatabase, session.error());
  }
  if (session.missing()) {
    return TextReply(403, "Forbidden: no session");
  }
  request.notes.serial = session->serial;
  request.notes.release = session->releaseId;
  Found<std::shared_ptr<const ServedRelease>> release = releases.Get(store, session->releaseId);
  if (release.failed()) {
    return Unavailable(request, Failure::kDatabase, release.error());
  }
  std::optional<long> at = ParseNumber(f);
  if (at) {
    request.notes.file = *at;
  }
  if (release.missing() || !at || static_cast<size_t>(*at) >= (*release)->files.size()) {
    return TextReply(404, "Not found");
  }
  Reply reply = ServeObject(request, **release, static_cast<size_t>(*at), form);
  if (reply.fileFd >= 0) {
    sessions.CountFile(request.token);
    const std::string& from = form["from"];
    if (!from.empty()) {
      reply.range = "bytes=" + from + "-";
    }
  }
  return reply;
}

// The object holds the whole answer, "BF" and the content, so it goes out as it stands, and so
// does a form of it: a delta from the content the device says it holds ("have", its MD5), or the
// answer compressed when the device offers zstd. A resumed request is answered plain from the
// decoded offset, so what a device keeps of a cut answer is always content; a resumed delta is
// the delta from that offset, marked as the whole one was. A release's object that cannot be had
// is the shared folder failing: the device may try again, it is never told the file is not there;
// a form that cannot be had is only a lost saving, and the plain answer goes.
Reply Handlers::ServeObject(const Request& request, const ServedRelease& release, size_t index,
                            const std::map<std::string, std::string>& form) {
  const ReleaseFile& file = release.files[index];
  Found<ObjectFile> object = objects.Open(file.object);
  std::string what = "release " + std::to_string(release.id) + ": object of " + file.name;
  if (object.failed()) {
    return Unavailable(request, Failure::kStorage, what + " cannot be read: " + object.error());
  }
  if (object.missing()) {
    return Unavailable(request, Failure::kStorage, what + " is missing");
  }
  if (object->size != uint64_t{file.size} + 2) {
    ::close(object->fd);
    return Unavailable(request, Failure::kStorage, what + " is damaged: " + std::to_string(object->size) + " bytes");
  }
  Reply reply;
  reply.fileFd = object->fd;
  reply.fileSize = object->size;
  reply.contentType = "application/octet-stream";
  auto use = [&](const Found<ObjectFile>& stored) {
    if (!stored.ok()) {
      if (stored.failed()) LogLine(what + ": " + stored.error() + "; answered plain");
      return false;
    }
    ::close(reply.fileFd);
    reply.fileFd = stored->fd;
    reply.fileSize = stored->size;
    return true;
  };
  if (!options.forms) {
    return reply;
  }
  auto have = form.find("have");
  if (have != form.end() && IsMd5Hex(have->second) && have->second != ToHex(file.md5.data(), file.md5.size()) &&
      use(objects.OpenForm(file.object, DeltaForm(have->second)))) {
    reply.headers.emplace_back("X-Qrv-Delta", "zstd-patch; base=" + have->second);
    return reply;
  }
  auto from = form.find("from");
  bool resumed = request.ranged || (from != form.end() && !from->second.empty());
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (!resumed && Offers(request.acceptEncoding, "zstd") && use(objects.OpenForm(file.object, kZstdForm))) {
    reply.headers.emplace_back("Content-Encoding", "zstd");
  }
  return reply;
}

Reply Handlers::ServeFolder(const Request& request, const fs::path& folder, const std::string& name) {
  if (!IsSafeComponent(name)) {
    return TextReply(404, "Not found");
  }
  int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    return Unavailable(request, Failure::kStorage, (folder / name).string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      ::close(fd);
    }
    return TextReply(404, "Not found");
  }
  Reply reply;
  reply.fileFd = fd;
  reply.fileSize = static_cast<uint64_t>(st.st_size);
  bool pdf = name.size() > 4 && name.substr(name.size() - 4) == ".pdf";
  reply.contentType = pdf ? "application/pdf" : "application/octet-stream";
  return reply;
}

}  // namespace qrv::server
