// The one way the utility talks to the update server: a libcurl easy handle with the last
// answer's bytes, the form-encoded body being built and a multipart form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <curl/curl.h>

struct ResponseBlock {
  char* response = nullptr;     // null when no byte arrived since the last clear; zero-terminated
  uint32_t responseLength = 0;  // bytes in response, the terminator not counted
  uint32_t limit = 0;           // 0: unbounded; otherwise an answer outgrowing it fails the transfer
};

class HttpClient {
 public:
  static constexpr size_t kUrlBytes = 500;
  static constexpr size_t kBodyBytes = 8192;
  static constexpr size_t kProxyBytes = 1023;

  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Open();
  void Close();
  void SetUrl(const std::wstring& url);
  void SetUrlA(const char* url);
  void SetProxy(const std::wstring& proxy);
  void AddParam(const std::wstring& field);
  void ClearParams();
  // Reaches the client that g_uploadClient names.
  static void AddFormPart(const char* name, CURLformoption option, const char* value);
  void SetProgressCallback(curl_progress_callback callback);
  void SetProgressData(void* data);
  CURLcode Perform();
  void ClearResponse();
  static size_t WriteToResponse(char* data, size_t size, size_t count, void* block);

  // An answer longer than `bytes` fails the transfer as soon as it outgrows them (0: no limit).
  void SetResponseLimit(uint32_t bytes);
  // Test-only: the stall limit (bytes per second over seconds) instead of 1 byte/s for 60 s.
  void SetStallLimitForTesting(long seconds);

  const char* response() const { return block_.response; }
  uint32_t responseLength() const { return block_.responseLength; }
  CURL* handle() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
  ResponseBlock block_;
  std::wstring body_;
  char urlBytes_[kUrlBytes] = {};
  char bodyBytes_[kBodyBytes] = {};
  curl_httppost* formFirst_ = nullptr;
  curl_httppost* formLast_ = nullptr;
  bool urlTooLong_ = false;
  bool formHandedOver_ = false;
};

extern HttpClient* g_uploadClient;

// Size of the file at a UTF-8 path relative to the card root, or -1.
int64_t FileSize(const char* path);
