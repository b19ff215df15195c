// A request on the devices' address, as the HTTP service hands it over: refused from its headers
// where it must be, its body read within its bounds, answered by the scripts, then logged and
// counted.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "device_api/handlers.h"
#include "device_api/request.h"
#include "http/service.h"

namespace qrv::server {

// The endpoint names the devices' requests are counted under.
std::vector<std::string> DeviceEndpoints();

class DeviceExchange : public Exchange {
 public:
  DeviceExchange(Handlers& handlers, Metrics& metrics) : handlers_(handlers), metrics_(metrics) {}

  std::optional<Reply> Begin(const RequestHead& head) override;
  bool Take(const char* data, size_t size) override;
  Reply Finish() override;
  void Completed(RequestRecord& record, double seconds) override;

 private:
  // Answered before the body is read, and the connection closed after it.
  static Reply Refusal(int status, const std::string& text);

  Handlers& handlers_;
  Metrics& metrics_;
  Request request_;
  uint64_t received_ = 0;
  std::optional<Reply> refusal_;  // given once the body has been read to its end
  std::unique_ptr<MultipartReader> multipart_;
};

}  // namespace qrv::server
