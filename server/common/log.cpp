#include "common/log.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "common/hex.h"

namespace qrv::server {

namespace {

// Length of the UTF-8 sequence starting at `at`, or 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
  }
  // Overlong forms and surrogates are not text either.
  if ((length == 2 && lead < 0xC2) || (length == 3 && lead == 0xE0 && byte(at + 1) < 0xA0) ||
      (length == 3 && lead == 0xED && byte(at + 1) >= 0xA0) || (length == 4 && lead == 0xF0 && byte(at + 1) < 0x90) ||
      (length == 4 && (lead > 0xF4 || (lead == 0xF4 && byte(at + 1) >= 0x90)))) {
    return 0;
  }
  return length;
}

std::string UtcMillis(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return full;
}

}  // namespace

std::string JsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = Utf8Length(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(at, length));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    at += length;
  }
  out += '"';
  return out;
}

std::string FormatRequest(const RequestRecord& r, LogFormat format, std::string_view instance,
                          std::chrono::system_clock::time_point when) {
  if (format == LogFormat::kText) {
    return r.client + " " + r.method + " " + r.path + " " + std::to_string(r.status) + " " + std::to_string(r.bytes) +
           " " + std::to_string(r.ms) + "ms";
  }
  std::string line = "{\"time\":\"" + UtcMillis(when) + "\",\"instance\":" + JsonString(instance) +
                     ",\"client\":" + JsonString(r.client) + ",\"method\":" + JsonString(r.method) +
                     ",\"path\":" + JsonString(r.path) + ",\"status\":" + std::to_string(r.status) +
                     ",\"bytes\":" + std::to_string(r.bytes) + ",\"ms\":" + std::to_string(r.ms);
  if (!r.serial.empty()) {
    line += ",\"serial\":" + JsonString(r.serial);
  }
  if (!r.session.empty()) {
    line += ",\"session\":" + JsonString(r.session);
  }
  if (r.release > 0) {
    line += ",\"release\":" + std::to_string(r.release);
  }
  if (r.file >= 0) {
    line += ",\"file\":" + std::to_string(r.file);
  }
  return line + "}";
}

std::string EscapeControlBytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

LogFormat g_format = LogFormat::kText;
std::string g_instance;

void WriteLine(std::string text) {
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view line) {
  if (g_format == LogFormat::kJson) {
    WriteLine("{\"time\":\"" + UtcMillis(std::chrono::system_clock::now()) +
              "\",\"instance\":" + JsonString(g_instance) + ",\"message\":" + JsonString(line) + "}");
    return;
  }
  WriteLine(EscapeControlBytes(line));
}

std::string SessionLogId(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return ToHex(digest, 8);
}

void ConfigureLog(LogFormat format, std::string instance) {
  g_format = format;
  g_instance = std::move(instance);
}

void LogRequest(const RequestRecord& record) {
  std::string line = FormatRequest(record, g_format, g_instance, std::chrono::system_clock::now());
  WriteLine(g_format == LogFormat::kJson ? line : EscapeControlBytes(line));
}

}  // namespace qrv::server
