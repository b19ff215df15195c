// qrv_cut_relay TARGET_PORT CUT_AFTER [once]: forwards connections on a free 127.0.0.1 port to
// 127.0.0.1:TARGET_PORT and cuts each once CUT_AFTER bytes have come back (with "once", only the
// first to get there), for the tests under Wine. Prints "listening on 127.0.0.1:PORT"; runs until
// killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/tls_support_posix.h"

int main(int argc, char** argv) {
  const bool once = argc == 4 && std::string(argv[3]) == "once";
  if (argc != 3 && !once) {
    std::fprintf(stderr, "usage: qrv_cut_relay TARGET_PORT CUT_AFTER [once]\n");
    return 2;
  }
  qrv::test::CutRelay relay(std::atoi(argv[1]), static_cast<size_t>(std::atoll(argv[2])), once);
  if (relay.port() <= 0) return 1;
  std::printf("listening on 127.0.0.1:%d\n", relay.port());
  std::fflush(stdout);
  for (;;) pause();
}
