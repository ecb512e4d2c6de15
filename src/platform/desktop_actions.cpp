#include "platform/desktop_actions.h"

namespace tarnu::platform {

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<core::Error> commandError(const core::ProcessResult& result) {
  if (result.error) return result.error;
  if (result.exitStatus == -1) return core::Error{"killed by a signal"};
  if (result.exitStatus != 0) {
    return core::Error{"exit status " + std::to_string(result.exitStatus)};
  }
  return std::nullopt;
}

ClipboardRead runPaste(const core::ContextPtr& ctx, const std::vector<std::string>& argv) {
  core::ProcessOptions options;
  options.separateError = true;
  auto result = core::runProcess(ctx, argv, options);
  auto error = commandError(result);
  std::string_view said = result.errorOutput;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  if (error && !said.empty()) error->message += ": " + std::string(said);
  return {std::move(result.output), std::move(error)};
}

}  // namespace tarnu::platform
