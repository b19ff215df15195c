// The console's operator in the store: one password record (as HashPassword makes it) and
// sessions keyed, like the devices', by the SHA-256 of the cookie.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/found.h"

namespace qrv::server {

class OperatorAuth {
 public:
  virtual ~OperatorAuth() = default;

  // Setting the password ends every session.
  virtual bool SetAdminPassword(const std::string& record, std::string* error) = 0;
  // Missing while none was ever set.
  virtual Found<std::string> AdminPassword() = 0;
  // `csrf`: the token the session's forms carry. Sessions expired by `nowMs` are swept out here.
  virtual bool CreateAdminSession(const std::string& tokenHash, const std::string& csrf, int64_t nowMs,
                                  int64_t expiresMs) = 0;
  // The session's CSRF token while it has not expired; missing otherwise.
  virtual Found<std::string> FindAdminSession(const std::string& tokenHash, int64_t nowMs) = 0;
  virtual Wrote EndAdminSession(const std::string& tokenHash) = 0;
};

}  // namespace qrv::server
