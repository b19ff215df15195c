/* libqrv-source-address.so: preloaded into a program so that each TCP connection it opens to a
 * loopback address leaves from the address QRV_SOURCE_ADDRESS names (e.g. 127.0.0.17), as if
 * the program ran on a machine of its own. bench/chaos.sh gives every updater its own address
 * this way, so the front sees a fleet and not one client; nothing the program sends changes.
 *   LD_PRELOAD=.../libqrv-source-address.so QRV_SOURCE_ADDRESS=127.0.0.17 qrv-i b */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*ConnectFunction)(int, const struct sockaddr*, socklen_t);

int connect(int fd, const struct sockaddr* to, socklen_t length) {
  static ConnectFunction real;
  if (real == NULL) {
    real = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
  }
  const char* source = getenv("QRV_SOURCE_ADDRESS");
  if (source != NULL && to != NULL && to->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* target = (const struct sockaddr_in*)to;
    struct sockaddr_in from = {0};
    from.sin_family = AF_INET;
    /* Only loopback targets: the source must be an address the target can answer. A socket
     * bound already (or a failed bind) connects as it would have. */
    if ((ntohl(target->sin_addr.s_addr) >> 24) == 127 && inet_pton(AF_INET, source, &from.sin_addr) == 1) {
      (void)bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
  }
  return real(fd, to, length);
}
