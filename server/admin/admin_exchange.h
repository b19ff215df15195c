// A request on the operator's address: /metrics and /health without a login, anything else the
// console's.
#pragma once
#include <filesystem>
#include <optional>

#include "admin/console.h"
#include "common/metrics.h"
#include "http/service.h"
#include "store/store.h"

namespace qrv::server {

// What every request of the admin address works on; lives as long as the address is served.
struct AdminSite {
  Store& store;
  std::filesystem::path root;
  Metrics& metrics;
  Console& console;
  bool tls = false;  // the address speaks TLS: browsers are told to keep to it
};

class AdminExchange : public Exchange {
 public:
  explicit AdminExchange(AdminSite& site) : site_(site) {}

  std::optional<Reply> Begin(const RequestHead& head) override;
  bool Take(const char* data, size_t size) override;
  Reply Finish() override;

 private:
  Reply Dressed(Reply reply) const;

  AdminSite& site_;
  ConsoleRequest request_;
};

}  // namespace qrv::server
