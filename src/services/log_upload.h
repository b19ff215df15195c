// Upload of the device's log folder tree during an update run; emptied as it goes through.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv {

class FaultRetry;
class HttpClient;

// Uploads the files of `folder`'s tree through `client` and deletes each one the server kept,
// then the emptied folders. A failure is sticky for the walk: later files are still offered, but
// nothing more is deleted. `failed` carries an earlier failure in; a null client uploads nothing.
// With `retry`, a request that a busy server or its proxy answers with 503 is asked again while
// the run's budget lasts. False when anything failed.
bool UploadLogFolder(HttpClient* client, const std::wstring& folder, const std::wstring& pattern, bool failed = false,
                     FaultRetry* retry = nullptr);

// The walk keeps its paths in buffers of this many units, terminator included: a pattern path
// longer than 1023 UTF-16 units, or a path or file name longer than 1023 bytes of UTF-8, is
// skipped and counts as a failure.
constexpr size_t kLogPathUnits = 1024;

enum class LogAnnouncement {
  kNone,      // the log root itself: its full pattern path has at most 11 characters
  kAnnounce,  // a sub-folder, announced with the path handed back
  kTooLong,   // the pattern path or its UTF-8 form does not fit the buffers
};

// What a folder whose full pattern path is `fullPattern` ("E:\logs\2012\05\*.*") announces
// ("2012/05"): backslashes become "/", the pattern and the separator before it are cut off and
// the first 8 characters (the drive letter, colon, "/logs/") are dropped.
LogAnnouncement AnnouncedLogPath(const std::wstring& fullPattern, std::wstring* announced);

}  // namespace qrv
