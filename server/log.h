// One line on stderr per event, written whole so lines of concurrent requests never interleave.
#pragma once
#include <string>
#include <string_view>

namespace qrv::server {

// Control bytes and '\' as \xHH, so text from a client can neither break nor forge a line.
std::string EscapeControlBytes(std::string_view text);

// Writes the line escaped.
void LogLine(std::string_view line);

}  // namespace qrv::server
