// What the admin address tells without a login: the shared state's figures for /metrics, and
// whether this instance can serve at all for /health.
#pragma once
#include <filesystem>
#include <string>

#include "store/store.h"

namespace qrv::server {

// Figures of the shared state for the metrics page, in the Prometheus text format.
std::string StoreGauges(Store& store);
// Whether the state and the shared folder answer; `why` says what does not.
bool Healthy(Store& store, const std::filesystem::path& root, std::string* why);

}  // namespace qrv::server
