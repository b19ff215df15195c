// The few socket calls the scripted responder needs, one implementation per platform.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qrv::test::rawsock {

using Handle = intptr_t;
constexpr Handle kInvalid = -1;

// A listening TCP socket on 127.0.0.1 at a free port, or kInvalid.
Handle ListenLoopback(int* port);
// 1 when `h` can be read (or accepted from) within `milliseconds`, 0 on time-out, -1 on error.
int WaitReadable(Handle h, int milliseconds);
Handle Accept(Handle listener);
// Bytes read (> 0), 0 when the peer closed, < 0 on error.
long Receive(Handle h, char* buffer, size_t size);
bool SendAll(Handle h, const char* data, size_t size);
void Close(Handle h);

}  // namespace qrv::test::rawsock
