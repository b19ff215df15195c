// The one byte range of a whole-file answer that a client whose transfer was cut off asks for.
#pragma once
#include <string>

#include "http/reply.h"

namespace qrv::server {

// "bytes=N-", "bytes=N-M" or "bytes=-N" turn the file answer into a 206 of that part. Anything
// else, several ranges included, is answered whole, as a server that ignores Range would; a range
// past the end gets 416 (and the file is closed).
void ApplyRange(const std::string& header, Reply* reply);

}  // namespace qrv::server
