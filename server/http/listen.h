// Listening sockets, bound before the service starts so that connections queue from then on.
#pragma once
#include <string>

namespace qrv::server {

// A listening socket on host:port (port 0: any free one); `port` gets the one bound.
bool ListenOn(const std::string& host, int wanted, int* fd, int* port, std::string* error);

}  // namespace qrv::server
