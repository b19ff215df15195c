// One line on stderr per event, written whole so lines of concurrent requests never interleave.
#pragma once
#include <string_view>

namespace qrv::server {

void LogLine(std::string_view line);

}  // namespace qrv::server
