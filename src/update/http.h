#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tarnu::update {

// Overall time limit of one request, on top of the caller's context.
inline constexpr std::chrono::seconds kRequestTimeout{600};

// One GET request. Returns the body up to `limit` bytes (reading stops there without an error;
// the checks that follow catch a cut file), "URL: HTTP N" for any status but 200, or the
// transport error. Redirects are followed, cookies are never kept, https verifies the peer
// against the system's certificate store, and the end of ctx aborts the transfer at once.
core::Result<std::string> get(const core::ContextPtr& ctx, const std::string& url,
                              std::size_t limit);

}  // namespace tarnu::update
