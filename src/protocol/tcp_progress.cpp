// Kept apart: the kernel's tcp_info, with the byte counters, clashes with the C library's header
// that Asio includes.
#include "protocol/tcp_progress.h"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace tarnu::protocol {

std::uint64_t tcpBytesMoved(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace tarnu::protocol
