#include "http/range.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace qrv::server {

void ApplyRange(const std::string& header, Reply* reply) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.compare(0, kUnit.size(), kUnit) != 0) {
    return;
  }
  std::string_view spec = std::string_view(header).substr(kUnit.size());
  size_t dash = spec.find('-');
  auto number = [](std::string_view digits, uint64_t* value) {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    *value = std::stoull(std::string(digits));
    return true;
  };
  uint64_t size = reply->fileSize;
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (dash == std::string_view::npos) {
    return;
  }
  std::string_view left = spec.substr(0, dash);
  std::string_view right = spec.substr(dash + 1);
  if (left.empty()) {
    uint64_t suffix = 0;
    if (!number(right, &suffix) || suffix == 0) {
      return;
    }
    first = suffix >= size ? 0 : size - suffix;
  } else {
    if (!number(left, &first) || (!right.empty() && (!number(right, &last) || last < first))) {
      return;
    }
    last = std::min(last, size == 0 ? 0 : size - 1);
  }
  if (first >= size) {
    ::close(reply->fileFd);
    *reply = TextReply(416, "Range not satisfiable");
    reply->headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  reply->status = 206;
  reply->fileOffset = first;
  reply->fileLength = last - first + 1;
  reply->headers.emplace_back(
      "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
}

}  // namespace qrv::server
