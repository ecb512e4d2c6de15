#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agentcore/tool_call.h"
#include "agentcore/tool_result.h"
#include "core/context.h"
#include "platform/system.h"

namespace tarnu::agentcore {

// File transfer in chunks driven by the supporter (the rows: fileTools). Nothing is kept between
// chunks: each call opens, uses and closes the file, with positioned reads and writes, so chunks
// may arrive concurrently and in any order.

inline constexpr std::size_t kFileChunkLimit = 1048576;  // bytes of one chunk
inline constexpr std::size_t kHashBlock = 1048576;       // file_hash reads this much at a time

// The default target of received files: "Tarnu" in the user's download folder; relative to
// the working directory when no home folder is known.
std::string downloadDir(const platform::System& system);

// The last element of a proposed file name, made harmless as a name inside one folder.
std::string safeName(std::string_view name);

// file_get: one chunk of `path` at `offset` as {"data","eof","name","size"}; "timeout" when the
// file system does not answer within ctx.
ToolResult fileGet(const core::ContextPtr& ctx, const Args& args, const ActivityReport& report);

// file_put: writes one chunk into the target folder; answers the target path. Writes only into a
// regular file of this user with a single name, never through a link; a chunk after the first
// finds the file there and does not make it. The last chunk is on disk before it is answered.
ToolResult filePut(const Args& args, const platform::System& system, const ActivityReport& report);

// file_hash: {"size", "sha256"} of the file at `path`: the whole file's size and the digest over
// `length` bytes from `offset` (0 without it; to the end without `length`). A file too large to
// hash within one tool deadline is checked range by range. Without `path`, the target that
// file_put would write for `name` and `dir` is hashed and its path added to the answer. Reads
// block by block and gives up with "timeout" once ctx's deadline passes, even when a read never
// returns.
ToolResult fileHash(const core::ContextPtr& ctx, const Args& args, const platform::System& system,
                    const ActivityReport& report);

}  // namespace tarnu::agentcore
