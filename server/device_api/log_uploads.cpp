// The device's log folder and uploads: the folder announced, the upload's parts as they arrive,
// the file put in place and indexed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/form.h"
#include "common/log.h"
#include "common/names.h"
#include "device_api/handlers.h"
#include "fleet/releases.h"

namespace qrv::server {

namespace {

// An upload's name is tried with this many numbers before the upload is refused.
constexpr int kMaxNameTries = 1000;

}  // namespace

bool Upload::Take(const std::string& key, const char* data, uint64_t offset, size_t size) {
  if (offset == 0 && (!started || key != part || partBytes > 0)) {
    started = true;
    part = key;
    partBytes = 0;
    switch (parts.BeginPart(key)) {
      case LogUploadParts::Begin::kIgnore:
        break;
      case LogUploadParts::Begin::kSecondFile:
        malformed = true;
        return false;
      case LogUploadParts::Begin::kFile:
        fd = CreateTemporary(deviceLogs.Fd(), &tempName);
        if (fd < 0) {
          failed = true;
          return false;
        }
        break;
    }
  }
  partBytes += size;
  switch (parts.TakeData(data, size)) {
    case LogUploadParts::Data::kNameTooLong:
      malformed = true;
      return false;
    case LogUploadParts::Data::kFile:
      while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
          failed = true;
          return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
      }
      break;
    case LogUploadParts::Data::kName:
    case LogUploadParts::Data::kIgnore:
      break;
  }
  return true;
}

Reply Handlers::OnLogSetDir(const Request& request) {
  Found<Session> session = sessions.Find(request.token);
  if (session.failed()) {
    return Unavailable(request, Failure::kDatabase, session.error());
  }
  if (session.missing()) {
    return TextReply(403, "Forbidden: no session");
  }
  request.notes.serial = session->serial;
  auto form = ParseForm(request.body);
  std::string dir;
  bool valid = NormalizeLogDir(form["dir"], &dir);
  if (!valid) {
    LogLine("refused log folder announced by " + session->serial);
  }
  Wrote set = sessions.SetLogDir(request.token, valid ? dir : "", !valid);
  if (set.failed()) {
    return Unavailable(request, Failure::kDatabase, "the log folder was not recorded: " + set.error());
  }
  return valid ? TextReply(200, "OK") : TextReply(403, "Forbidden path");
}

Reply Handlers::OnLogUpload(Request& request) {
  Upload& upload = request.upload;
  if (upload.failed) {
    return Unavailable(request, Failure::kStorage,
                       "the upload of " + request.session->serial + " could not be written");
  }
  if (!upload.parts.sawFile()) {
    return TextReply(400, "Error: no file part");
  }
  const std::string& name = upload.parts.name();
  if (!IsSafeComponent(name)) {
    LogLine("refused log file name from " + request.session->serial);
    return TextReply(403, "Forbidden path");
  }
  const std::string& serial = request.session->serial;
  const std::string& dir = request.session->logDir;
  FolderHandle folder = OpenFolderBelow(upload.deviceLogs.Fd(), dir);
  struct stat st {};
  bool closed = ::fstat(upload.fd, &st) == 0 && ::close(upload.fd) == 0;
  upload.fd = -1;
  std::string prefix = dir.empty() ? "" : dir + "/";
  if (!folder.Ok()) {
    int error = errno;
    // A link below logs/ is refused for good; anything else is the shared folder failing.
    if (error == ELOOP || error == ENOTDIR || error == EINVAL) {
      LogLine("cannot open log folder " + serial + "/" + dir + ": " + std::strerror(error));
      return TextReply(500, "Error: upload not stored");
    }
    return Unavailable(request, Failure::kStorage,
                       "cannot open log folder " + serial + "/" + dir + ": " + std::strerror(error));
  }
  LogUploadRow row{serial, "", static_cast<uint64_t>(st.st_size), NowMs(), prefix + name};
  if (!closed) {
    return Unavailable(request, Failure::kStorage, "the upload of " + serial + " could not be closed");
  }
  // A link, unlike a rename, never replaces a file already there.
  bool stored = false;
  for (int n = 1; !stored && n <= kMaxNameTries; ++n) {
    std::string candidate = NumberedName(name, n);
    if (::linkat(upload.deviceLogs.Fd(), upload.tempName.c_str(), folder.Fd(), candidate.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return Unavailable(request, Failure::kStorage,
                         "cannot store log " + serial + "/" + prefix + candidate + ": " + std::strerror(errno));
    }
    row.path = prefix + candidate;
    std::string error;
    stored = store.AddLogUpload(row, &error);
    if (!stored) {
      Found<LogUploadRow> stale = store.FindLogUpload(serial, row.path);
      if (stale.ok()) {
        // The name was free on disk, so that row's file was removed by hand: the index follows the disk.
        LogLine("index row of logs/" + serial + "/" + row.path + " named a missing file: replaced");
        Wrote removed = store.RemoveLogUpload(serial, row.path);
        stored = !removed.failed() && store.AddLogUpload(row, &error);
        if (removed.failed()) error = removed.error();
      } else if (stale.failed()) {
        error = stale.error();
      }
    }
    if (!stored) {
      ::unlinkat(folder.Fd(), candidate.c_str(), 0);
      return Unavailable(request, Failure::kDatabase, "cannot index log " + serial + "/" + row.path + ": " + error);
    }
  }
  if (!stored) {
    LogLine("cannot store log " + serial + "/" + prefix + name + ": " + std::to_string(kMaxNameTries) +
            " numbered names taken");
    return TextReply(500, "Error: upload not stored");
  }
  ::unlinkat(upload.deviceLogs.Fd(), upload.tempName.c_str(), 0);
  upload.tempName.clear();
  if (row.path != row.name) {
    LogLine("log " + serial + "/" + row.name + " stored as " + row.path + ": an earlier upload has that name");
  }
  Report(TrimDeviceLogs(store, options.root, serial, options.logLimits, row.receivedMs, row.path));
  return TextReply(200, "OK");
}

void Handlers::Report(const std::vector<LogRemoval>& removals) {
  for (const LogRemoval& removal : removals) {
    LogLine(DescribeRemoval(removal, options.logLimits));
    metrics_.CountLogRemoval(removal.reason, removal.upload.bytes);
  }
}

std::optional<Reply> Handlers::FindUploadSession(Request& request) {
  Found<Session> session = sessions.Find(request.token);
  if (session.failed()) {
    return Unavailable(request, Failure::kDatabase, session.error());
  }
  if (session.missing()) {
    return TextReply(403, "Forbidden: no session");
  }
  request.session = *session;
  request.notes.serial = request.session->serial;
  if (request.session->logDirRefused) {
    return TextReply(403, "Forbidden path");
  }
  return std::nullopt;
}

std::optional<Reply> Handlers::OpenUploadFolder(Request& request) {
  request.upload.deviceLogs = OpenDeviceLogs(options.root, request.session->serial);
  if (!request.upload.deviceLogs.Ok()) {
    int error = errno;
    if (error == ELOOP || error == ENOTDIR || error == EINVAL) {
      LogLine("cannot open logs/" + request.session->serial + ": " + std::strerror(error));
      return TextReply(500, "Error: cannot store");
    }
    return Unavailable(request, Failure::kStorage,
                       "cannot open logs/" + request.session->serial + ": " + std::strerror(error));
  }
  return std::nullopt;
}

}  // namespace qrv::server
