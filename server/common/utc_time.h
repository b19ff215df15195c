// Times as the operator reads them in the commands' tables and the console.
#pragma once
#include <cstdint>
#include <string>

namespace qrv::server {

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string UtcTime(int64_t ms);

}  // namespace qrv::server
