#pragma once

#include <cstdint>

namespace tarnu::protocol {

// Bytes of a TCP connection that the peer acknowledged plus bytes received from it, as the
// kernel counts them; 0 when the kernel does not say. Grows while the link moves data either way,
// even in the middle of a large message.
std::uint64_t tcpBytesMoved(int fd);

}  // namespace tarnu::protocol
