// What the library tells of one connection, for the service's parts that keep per-connection
// bounds: the client's address as text and the socket.
#pragma once
#include <string>

struct MHD_Connection;

namespace qrv::server {

// "?" when the library cannot tell.
std::string ClientAddress(MHD_Connection* connection);
// -1 when the library cannot tell.
int ConnectionFd(MHD_Connection* connection);

}  // namespace qrv::server
