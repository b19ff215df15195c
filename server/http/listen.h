// Listening sockets, bound before the service starts so that connections queue from then on.
#pragma once
#include <string>

namespace qrv::server {

// A listening socket on host:port (port 0: any free one); `port` gets the one bound. `role` names
// the address in the error ("cannot listen on 127.0.0.1:8080 (devices): Address already in use").
bool ListenOn(const std::string& host, int wanted, const char* role, int* fd, int* port, std::string* error);

}  // namespace qrv::server
