#include "common/utc_time.h"

#include <ctime>

namespace qrv::server {

std::string UtcTime(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  char text[32] = "?";
  if (gmtime_r(&t, &utc) != nullptr) {
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  }
  return text;
}

}  // namespace qrv::server
