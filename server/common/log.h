// One line on stderr per event or request, written whole so lines of concurrent requests never
// interleave: plain text by default, or one JSON object per line for a machine to read.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qrv::server {

// Control bytes and '\' as \xHH, so text from a client can neither break nor forge a line.
std::string EscapeControlBytes(std::string_view text);

// An event: the text escaped, or in the JSON format an object holding it as "message".
void LogLine(std::string_view line);

enum class LogFormat { kText, kJson };

// What one answered request may tell the log. Never a password, a cookie or a form body.
struct RequestRecord {
  std::string client;
  std::string method;
  std::string path;
  int status = 0;  // 0: the connection closed without an answer
  uint64_t bytes = 0;
  long long ms = 0;
  // Where known: the device, its session (an id derived from the cookie, never the cookie), the
  // release it was listed from and the file index it asked for.
  std::string serial;
  std::string session;
  int64_t release = 0;
  long file = -1;
};

// Text: "client method path status bytes Nms"; JSON: one object with the time in UTC to the
// millisecond and the instance's name. Either way one line without its newline.
std::string FormatRequest(const RequestRecord& record, LogFormat format, std::string_view instance,
                          std::chrono::system_clock::time_point when);

// Set once at start, before any thread logs: how every later line is written.
void ConfigureLog(LogFormat format, std::string instance);
// What the log calls a session: the first 16 hex digits of its token's SHA-256, so a log line
// never carries the cookie itself.
std::string SessionLogId(std::string_view token);

// One request's line, in the configured format.
void LogRequest(const RequestRecord& record);

// A JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace qrv::server
