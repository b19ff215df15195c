// The classic form and progress interfaces are what the callers hand in; newer libcurl headers
// mark them deprecated.
#define CURL_DISABLE_DEPRECATION 1
#include "transport/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "transport/tls.h"

namespace qrv {

namespace {

constexpr const char* kUserAgent = "qrv-updater/1.0";
constexpr long kReceiveBufferBytes = 100 * 1024;
std::atomic<long> g_stallSecondsForTesting{0};

// libcurl's global state is made once and kept until the process ends: the set-up is not safe
// against another thread doing the same, and workers come and go.
CURLcode GlobalInitOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
  return result;
}

}  // namespace

HttpClient::HttpClient() {
  refused_ = GlobalInitOnce();
  if (refused_ != CURLE_OK) {
    return;
  }
  handle_ = curl_easy_init();
  if (handle_ == nullptr) {
    refused_ = CURLE_FAILED_INIT;
    return;
  }
  SetOption(CURLOPT_WRITEFUNCTION, &HttpClient::WriteToResponse);
  SetOption(CURLOPT_WRITEDATA, &block_);
  SetOption(CURLOPT_USERAGENT, kUserAgent);
  SetOption(CURLOPT_COOKIEFILE, "");
  // Larger reads mean fewer system calls, wake-ups and progress calls per file; the bytes on
  // the wire are the same.
  SetOption(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // A dead server or a stalled answer must not hold the worker for ever; a slow but moving
  // transfer of a large file is never cut off.
  SetOption(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  SetOption(CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  const long stallSeconds = g_stallSecondsForTesting.load();
  SetOption(CURLOPT_LOW_SPEED_TIME, stallSeconds != 0 ? stallSeconds : kStallSeconds);
  const CURLcode tls = ApplyTlsSettings(handle_);
  if (tls != CURLE_OK && refused_ == CURLE_OK) refused_ = tls;
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) {
    curl_easy_cleanup(handle_);
  }
  if (formFirst_ != nullptr) {
    curl_formfree(formFirst_);
  }
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
  }
  std::free(block_.storage);
}

void HttpClient::SetUrl(const std::wstring& url) {
  const std::string utf8 = WideToUtf8(url);
  SetUrlBytes(utf8.c_str(), utf8.size());
}

void HttpClient::SetUrlA(const char* url) {
  if (url == nullptr) {
    urlRefused_ = true;
    return;
  }
  SetUrlBytes(url, std::strlen(url));
}

void HttpClient::SetUrlBytes(const char* url, size_t length) {
  // A URL that does not fit is refused whole: a cut one would fetch something else.
  if (length >= kUrlBytes) {
    urlRefused_ = true;
    return;
  }
  std::memcpy(urlBytes_, url, length);
  urlBytes_[length] = '\0';
  urlRefused_ = false;
  if (handle_ != nullptr) {
    SetOption(CURLOPT_URL, urlBytes_);
  }
}

void HttpClient::SetProxy(const std::wstring& proxy) {
  const std::string utf8 = WideToUtf8(proxy);
  if (utf8.empty() || utf8.size() >= kProxyBytes) {
    return;
  }
  if (handle_ == nullptr) {
    return;
  }
  SetOption(CURLOPT_PROXY, utf8.c_str());
  proxy_ = utf8;
}

void HttpClient::AddParam(const std::wstring& field) {
  if (!body_.empty()) {
    body_ += L'&';
  }
  body_ += field;
}

void HttpClient::AddField(const std::wstring& name, const std::wstring& value) {
  AddParam(name + L"=" + EncodeFormValue(value));
}

std::wstring HttpClient::EncodeFormValue(const std::wstring& value) {
  std::wstring encoded;
  encoded.reserve(value.size());
  for (const wchar_t c : value) {
    switch (c) {
      case L'&':
        encoded += L"%26";
        break;
      case L'=':
        encoded += L"%3D";
        break;
      case L'+':
        encoded += L"%2B";
        break;
      case L'%':
        encoded += L"%25";
        break;
      default:
        encoded += c;
        break;
    }
  }
  return encoded;
}

void HttpClient::ClearParams() { body_.clear(); }

void HttpClient::AddFormPart(const char* name, CURLformoption option, const char* value) {
  // A part that cannot be added is left out; the request goes with the others, as the server's
  // checks of what it received expect.
  static_cast<void>(curl_formadd(&formFirst_, &formLast_, CURLFORM_COPYNAME, name, option, value, CURLFORM_END));
}

void HttpClient::SetProgressCallback(curl_progress_callback callback) {
  if (handle_ == nullptr) {
    return;
  }
  SetOption(CURLOPT_PROGRESSFUNCTION, callback);
  SetOption(CURLOPT_NOPROGRESS, 0L);
}

void HttpClient::SetProgressData(void* data) {
  if (handle_ == nullptr) {
    return;
  }
  SetOption(CURLOPT_PROGRESSDATA, data);
}

CURLcode HttpClient::PrepareRequest() {
  // A handle that lacks a setting, the checks of the server among them, never sends a byte.
  if (refused_ != CURLE_OK) {
    return refused_;
  }
  if (handle_ == nullptr) {
    return CURLE_FAILED_INIT;
  }
  if (urlRefused_) {
    return CURLE_URL_MALFORMAT;
  }
  if (!body_.empty()) {
    const std::string utf8 = WideToUtf8(body_);
    if (utf8.size() >= kBodyBytes) {
      return CURLE_FILESIZE_EXCEEDED;
    }
    std::memcpy(bodyBytes_, utf8.data(), utf8.size());
    bodyBytes_[utf8.size()] = '\0';
    return curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, bodyBytes_);
  }
  if (formFirst_ != nullptr) {
    return curl_easy_setopt(handle_, CURLOPT_HTTPPOST, formFirst_);
  }
  // Neither body nor form: a plain GET, whatever the handle was told for an earlier request.
  return curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
}

CURLcode HttpClient::Perform() {
  CURLcode result = BeginTransfer();
  if (result == CURLE_OK) {
    result = curl_easy_perform(handle_);
  }
  EndTransfer();
  return result;
}

CURLcode HttpClient::BeginTransfer() {
  const CURLcode result = PrepareRequest();
  ClearResponse();
  return result;
}

void HttpClient::EndTransfer() {
  if (formFirst_ != nullptr) {
    // The handle must not keep pointing at the form once it is freed.
    if (handle_ != nullptr) {
      SetOption(CURLOPT_HTTPPOST, static_cast<curl_httppost*>(nullptr));
      SetOption(CURLOPT_HTTPGET, 1L);
    }
    curl_formfree(formFirst_);
    formFirst_ = nullptr;
    formLast_ = nullptr;
  }
}

void HttpClient::ShareCookies(CURLSH* share) {
  if (handle_ == nullptr) {
    return;
  }
  // Joining or leaving a share drops the store the handle used until then, so its cookies are
  // read out first and given to the store it uses from now on.
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(handle_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) {
    cookies = nullptr;
  }
  SetOption(CURLOPT_SHARE, share);
  if (share == nullptr) {
    SetOption(CURLOPT_COOKIEFILE, "");
  }
  for (const curl_slist* cookie = cookies; cookie != nullptr; cookie = cookie->next) {
    SetOption(CURLOPT_COOKIELIST, cookie->data);
  }
  curl_slist_free_all(cookies);
}

void HttpClient::ClearResponse() {
  block_.response = nullptr;
  block_.responseLength = 0;
  block_.truncated = false;
}

size_t HttpClient::WriteToResponse(char* data, size_t size, size_t count, void* userdata) {
  ResponseBlock* block = static_cast<ResponseBlock*>(userdata);
  if (count != 0 && size > std::numeric_limits<size_t>::max() / count) {
    return 0;
  }
  const size_t n = size * count;
  size_t take = n;
  if (block->limit != 0 && n > block->limit - block->responseLength) {
    take = block->limit - block->responseLength;
    block->truncated = true;
  }
  // The length is 32 bits wide and one byte more is needed for the terminator.
  if (take > std::numeric_limits<uint32_t>::max() - 1 - block->responseLength) {
    return 0;
  }
  if (take == 0) {
    return take;
  }
  // What is held: everything, or with a sink the head alone.
  size_t hold = take;
  if (block->sink != nullptr) {
    hold =
        block->responseLength < block->headBytes ? std::min<size_t>(take, block->headBytes - block->responseLength) : 0;
  }
  const size_t needed = static_cast<size_t>(block->responseLength) + hold + 1;
  if (needed > block->capacity) {
    // Grow by half again, so a large answer is not copied once per piece, but never past what
    // a capped answer can need.
    size_t capacity = std::max(needed, block->capacity + block->capacity / 2);
    if (block->limit != 0) {
      capacity = std::min(capacity, std::max(needed, static_cast<size_t>(block->limit) + 1));
    }
    char* grown = static_cast<char*>(std::realloc(block->storage, capacity));
    if (grown == nullptr) {
      return 0;
    }
    block->storage = grown;
    block->capacity = capacity;
  }
  block->response = block->storage;
  if (hold != 0) {
    std::memcpy(block->response + block->responseLength, data, hold);
    block->response[block->responseLength + hold] = '\0';
  }
  if (block->sink != nullptr) {
    block->sink->Take(data, take);
  }
  block->responseLength += static_cast<uint32_t>(take);
  if (block->sink == nullptr) {
    block->response[block->responseLength] = '\0';
  }
  return take;
}

void HttpClient::SetResponseSink(ResponseSink* sink, uint32_t headBytes) {
  block_.sink = sink;
  block_.headBytes = headBytes;
}

long HttpClient::responseStatus() const {
  long status = 0;
  if (handle_ == nullptr || curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return 0;
  }
  return status;
}

long HttpClient::proxyConnectStatus() const {
  long status = 0;
  if (handle_ == nullptr || curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK) {
    return 0;
  }
  return status;
}

std::string HttpClient::ResponseHeader(const char* name) const {
  if (handle_ == nullptr) {
    return {};
  }
  curl_header* header = nullptr;
  // The last request of the transfer: the final answer, or the CONNECT that failed.
  if (curl_easy_header(handle_, name, 0, CURLH_HEADER | CURLH_CONNECT, -1, &header) != CURLHE_OK || header == nullptr) {
    return {};
  }
  return header->value;
}

void HttpClient::SetResponseLimit(uint32_t bytes) { block_.limit = bytes; }

bool HttpClient::ReserveResponse(size_t bytes) {
  if (bytes == std::numeric_limits<size_t>::max()) {
    return false;
  }
  const size_t capacity = bytes + 1;  // the terminator
  if (capacity <= block_.capacity) {
    return true;
  }
  char* grown = static_cast<char*>(std::realloc(block_.storage, capacity));
  if (grown == nullptr) {
    return false;
  }
  // A held answer lives in the old block; it moved with it.
  if (block_.response != nullptr) {
    block_.response = grown;
  }
  block_.storage = grown;
  block_.capacity = capacity;
  return true;
}

void HttpClient::SetExchangeLimit(long seconds) {
  if (handle_ == nullptr) {
    return;
  }
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, seconds);
}

void HttpClient::SetAcceptEncoding(const char* offer) {
  if (handle_ != nullptr) SetOption(CURLOPT_ACCEPT_ENCODING, offer);
}

void HttpClient::SetRangeStart(uint64_t offset) {
  if (handle_ == nullptr) {
    return;
  }
  curl_slist* headers = nullptr;
  if (offset != 0) {
    const std::string line = "Range: bytes=" + std::to_string(offset) + "-";
    // Without the line (no memory) the answer comes whole: never wrong, only longer.
    headers = curl_slist_append(nullptr, line.c_str());
  }
  SetOption(CURLOPT_HTTPHEADER, headers);
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
  }
  headers_ = headers;
}

void HttpClient::SetDefaultStallLimitForTesting(long seconds) { g_stallSecondsForTesting = seconds; }

void HttpClient::SetStallLimitForTesting(long seconds) {
  if (handle_ == nullptr) {
    return;
  }
  SetOption(CURLOPT_LOW_SPEED_TIME, seconds);
}

}  // namespace qrv
