#include "platform/darwin/darwin.h"

namespace tarnu::platform {
namespace {

class DarwinSystem final : public PosixSystem {
 public:
  explicit DarwinSystem(std::string executable) : executable_(std::move(executable)) {}

  std::optional<std::string> configDir() const override {
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/Library/Application Support";
  }

  std::optional<std::string> downloadDir() const override {
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/Downloads";
  }

  std::string executablePath() const override { return executable_; }

 private:
  const std::string executable_;
};

}  // namespace

std::shared_ptr<System> darwinSystem(std::string executable) {
  return std::make_shared<DarwinSystem>(std::move(executable));
}

}  // namespace tarnu::platform
