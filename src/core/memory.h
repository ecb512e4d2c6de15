#pragma once

namespace tarnu::core {

// Keeps freed blocks of a few MiB (file chunks, sealed messages, frames) in the heap instead of
// handing each back to the kernel, which would fault it in again page by page for the next
// message: a chunk would cost as much in page faults as in encryption. Call once at the start of
// a program, before its threads start.
void keepLargeBuffers();

}  // namespace tarnu::core
