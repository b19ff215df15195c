// An answer to queue, whichever address and script gives it: text, or a file from disk.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qrv::server {

struct Reply {
  int status = 200;
  std::string text;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  int fileFd = -1;  // owned until queued
  uint64_t fileSize = 0;
  // The part of the file sent: all of it unless the client asked for a range.
  uint64_t fileOffset = 0;
  uint64_t fileLength = 0;
  // A range the request asked for in its form ("bytes=N-" from the field "from"), which a proxy
  // passes on with a POST where it may drop the Range header; empty: the header decides.
  std::string range;
};

inline Reply TextReply(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.text = std::move(text);
  return reply;
}

// What a client is told to wait before it tries again when the database or the shared folder failed.
constexpr int kRetryAfterSeconds = 5;

// `reply` (a 503) with the wait the client is told before it tries again.
inline Reply RetryLater(Reply reply, int64_t seconds = kRetryAfterSeconds) {
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  return reply;
}

}  // namespace qrv::server
