/* The baselines for a live send. Built as is, the raw client: the least a
 * client can do to deliver one frame. Connects to 127.0.0.1:PORT, writes the
 * 4-byte big-endian length and the payload, and holds the connection until
 * the listener closes it, in order or not: a listener takes a frame only
 * from a socket whose owner it can still see, and a closed socket has none.
 * Built with -DFAIR, the
 * fair client: what `vell send` does for a confirmed delivery and nothing
 * more; after the frame it shuts its sending side down and waits for the
 * listener's orderly close (read returns 0), the delivery receipt. A reset
 * or any byte back is a refusal: exit 1.
 *
 *   push_client PORT PAYLOAD
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t len = strlen(argv[2]);
  unsigned char header[4] = {(unsigned char)(len >> 24), (unsigned char)(len >> 16),
                             (unsigned char)(len >> 8), (unsigned char)len};
  if (write_all(fd, (const char*)header, 4) != 0 || write_all(fd, argv[2], len) != 0) return 1;
#ifdef FAIR
  if (shutdown(fd, SHUT_WR) != 0) return 1;
  char byte;
  ssize_t got;
  do got = read(fd, &byte, 1);
  while (got < 0 && errno == EINTR);
  close(fd);
  return got == 0 ? 0 : 1;
#else
  char byte;
  ssize_t got;
  do got = read(fd, &byte, 1);
  while (got < 0 && errno == EINTR);
  close(fd);
  return 0;
#endif
}
