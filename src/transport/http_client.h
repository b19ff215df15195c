// The one way the utility talks to the update server: a libcurl easy handle with the last
// answer's bytes, the form-encoded body being built and a multipart form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <curl/curl.h>

namespace qrv {

// Takes an answer's bytes as they arrive, in order, instead of the client holding them.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void Take(const char* data, size_t size) = 0;
};

struct ResponseBlock {
  char* response = nullptr;     // null when no byte arrived since the last clear; zero-terminated
  uint32_t responseLength = 0;  // bytes in response, the terminator not counted
  uint32_t limit = 0;           // 0: unbounded; otherwise an answer outgrowing it fails the transfer
  bool truncated = false;       // the answer outgrew `limit`; response holds its first `limit` bytes
  // The memory behind `response`, kept from one answer to the next so that a run of downloads
  // does not fault in fresh pages for every file; freed by Close.
  char* storage = nullptr;
  size_t capacity = 0;
  // With a sink, every byte goes there and `response` keeps only the first `headBytes`;
  // `responseLength` still counts them all.
  ResponseSink* sink = nullptr;
  uint32_t headBytes = 0;
};

class HttpClient {
 public:
  static constexpr size_t kUrlBytes = 500;
  static constexpr size_t kBodyBytes = 8192;
  static constexpr size_t kProxyBytes = 1023;

  // Time-outs: connecting may take 30 s; after that an exchange fails when it moves less than
  // 1 KiB per second for 60 s, so a trickling server cannot hold the worker for days. There is
  // no limit on a transfer that keeps moving.
  static constexpr long kConnectTimeoutSeconds = 30;
  static constexpr long kStallBytesPerSecond = 1024;
  static constexpr long kStallSeconds = 60;

  // The handle, its fixed options and the TLS settings for the server's scheme are made here
  // and kept to the end; libcurl's global set-up is done once for the process, by the first
  // client. A client whose set-up failed refuses every request with the code that stopped it.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // A URL longer than 499 bytes of UTF-8 is not taken: the next Perform fails with
  // CURLE_URL_MALFORMAT and sends nothing.
  void SetUrl(const std::wstring& url);
  void SetUrlA(const char* url);
  // Ignored when empty or longer than 1022 bytes of UTF-8.
  void SetProxy(const std::wstring& proxy);

  // Appends raw text: "&" first when the body is not empty, then `field` exactly as given.
  // Several fields already joined by "&" may come in one call; their values must already be
  // encoded (EncodeFormValue) wherever they can hold "&", "=", "+" or "%".
  void AddParam(const std::wstring& field);
  // Appends one field name=value, with the value encoded by EncodeFormValue. Use this for any
  // value that comes from the user, the card or the server (serial, password, folder path).
  void AddField(const std::wstring& name, const std::wstring& value);
  // A form value as a form-decoding server must receive it: "&", "=", "+" and "%" become
  // "%26", "%3D", "%2B" and "%25"; every other character stays as it is (no other encoding).
  // For callers that build several fields into one text, e.g.
  //   AddParam(L"serial=" + EncodeFormValue(serial) + L"&pwd=" + EncodeFormValue(pwd) + ...)
  static std::wstring EncodeFormValue(const std::wstring& value);
  void ClearParams();

  // Adds a part to the multipart form of the next request.
  void AddFormPart(const char* name, CURLformoption option, const char* value);
  void SetProgressCallback(curl_progress_callback callback);
  void SetProgressData(void* data);
  // The libcurl result of the exchange (0: completed; the HTTP status is not looked at).
  // A body over 8191 bytes of UTF-8 fails with CURLE_FILESIZE_EXCEEDED and sends nothing.
  [[nodiscard]] CURLcode Perform();
  // Perform in two halves, for a driver that runs several handles at once (TransferPool): the
  // request made ready on the handle (non-zero: refused, nothing may be sent), and the clean-up
  // once the handle's transfer has ended.
  [[nodiscard]] CURLcode BeginTransfer();
  void EndTransfer();
  // Keeps this client's cookies in `share` from now on, the ones it holds moved there with it, so
  // every handle on the share sends what any of them received. Null takes the share's cookies
  // back into a store of the client's own; a client leaves its share before the share goes.
  void ShareCookies(CURLSH* share);
  // The proxy text last taken by SetProxy (UTF-8), "" when none.
  const std::string& proxy() const { return proxy_; }
  void ClearResponse();
  static size_t WriteToResponse(char* data, size_t size, size_t count, void* block);

  // Caps the answer at `bytes` (0: no cap; stays in force until changed). An answer that
  // outgrows the cap is cut off as soon as it does: Perform returns CURLE_WRITE_ERROR,
  // response() holds the answer's first `bytes` bytes (responseLength() == bytes) and
  // responseTruncated() is true, so a caller can still tell "too long" from "no connection"
  // and look at the first bytes without the rest ever being held. Example, a file answer that
  // must fit a transfer buffer of `n` bytes:
  //   client.SetResponseLimit(n);
  //   CURLcode rc = client.Perform();
  //   if (client.responseTruncated()) -> the answer is longer than n (it was answered)
  //   else if (rc != CURLE_OK)        -> the transfer failed
  void SetResponseLimit(uint32_t bytes);
  // Makes room for an answer of `bytes` bytes up front, so that a run of answers up to that size
  // lands in one block with no copy or growth; false when the memory cannot be had.
  [[nodiscard]] bool ReserveResponse(size_t bytes);
  bool responseTruncated() const { return block_.truncated; }
  // Until reset with null: answers stream into `sink` (within the response limit) and
  // response() holds their first `headBytes` bytes, so an answer of any size costs no memory.
  void SetResponseSink(ResponseSink* sink, uint32_t headBytes);
  // Bounds every later exchange as a whole, connecting included, to `seconds` (0: no bound, as
  // after Open). For a request whose answer nobody needs, on a link that may be gone.
  void SetExchangeLimit(long seconds);
  // Asks for the answer from byte `offset` on ("Range: bytes=offset-") in every later request
  // until set back to 0. Sent as a header of its own, as libcurl's range option is for GETs only;
  // a server that ignores it answers whole (200), one that honours it answers 206.
  void SetRangeStart(uint64_t offset);
  // Offers the content codings `offer` names ("zstd, gzip") in every later request, answers in one
  // of them decoded as they arrive; null offers none and sends no Accept-Encoding, as after Open.
  void SetAcceptEncoding(const char* offer);
  // Test-only: the stall time in seconds instead of kStallSeconds, for this client or for every
  // client made from now on (0: kStallSeconds again).
  void SetStallLimitForTesting(long seconds);
  static void SetDefaultStallLimitForTesting(long seconds);

  // The HTTP status of the last answer (0 when none arrived). Callers that must not take an
  // error page for content (a log the server did not keep, a manual) look at it.
  [[nodiscard]] long responseStatus() const;
  static bool IsErrorStatus(long status) { return status >= 400; }
  // The proxy's answer to CONNECT for an https server (0 when none was asked or none came).
  [[nodiscard]] long proxyConnectStatus() const;
  // The value of the last answer's header `name` (the final answer's, or the proxy's to CONNECT
  // when the tunnel failed); "" when it has none.
  [[nodiscard]] std::string ResponseHeader(const char* name) const;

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
  std::string proxy_;
  curl_slist* headers_ = nullptr;  // the range line, when one is asked for
  bool urlRefused_ = false;        // the last URL did not fit urlBytes_: nothing may be sent
  // The first option the handle refused (or what stopped its set-up): a request on a handle
  // that lacks one of its settings (the proxy, the TLS checks) must not go out.
  CURLcode refused_ = CURLE_OK;

  template <typename Value>
  void SetOption(CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(handle_, option, value);
    if (result != CURLE_OK && refused_ == CURLE_OK) refused_ = result;
  }
  void SetUrlBytes(const char* url, size_t length);
  // Hands the handle the body, the form or a plain GET; non-zero when the request is refused.
  CURLcode PrepareRequest();
};

// A worker's two clients: the main one for the server's scripts and the second one for files at
// addresses an answer names. Made together, and gone on every way out, the second first.
struct WorkerClients {
  HttpClient main;
  HttpClient second;
};

}  // namespace qrv
