// The server address of a program built as it ships (no environment override compiled in),
// printed so that a test can run it with QRV_UPDATE_SERVER set and see it ignored.
#include <cstdio>

#include "platform/text.h"
#include "transport/server.h"

int main() {
  std::puts(qrv::WideToUtf8(qrv::ServerBaseUrl()).c_str());
  return 0;
}
