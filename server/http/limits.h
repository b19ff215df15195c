// What one client may hold of the server: every bound here is enforced whatever the client sends.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qrv::server {

struct ServerLimits {
  size_t maxUploadBytes = 512u * 1024 * 1024;  // a log upload's body as received, all parts
  unsigned maxConnections = 1000;
  unsigned maxConnectionsPerAddress = 32;
  // Fronts such as nginx carry many devices on connections from their own address: exempt.
  std::vector<std::string> frontAddresses;
  // From a connection's start (or its previous answer) to the end of the request's headers.
  unsigned headerDeadlineSeconds = 15;
  unsigned idleSeconds = 60;
  // A body must bring floor x window bytes in each window from its start (Apache's mod_reqtimeout
  // asks 500 bytes a second of a body): a body trickled byte by byte never meets the silence limit.
  unsigned bodyWindowSeconds = 20;
  unsigned bodyFloorBytesPerSecond = 500;
  // Request line, headers and read buffer of one connection.
  size_t connectionMemoryBytes = 64 * 1024;
};

}  // namespace qrv::server
