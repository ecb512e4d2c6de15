#include "update/update.h"

namespace tarnu::update {
namespace {

class HostClient final : public Client {
 public:
  core::Result<CheckResult> check(const core::ContextPtr& ctx, std::string_view relay,
                                  std::string_view product, std::string_view current) override {
    return Check(ctx, relay, product, current);
  }
  core::Result<Archive> download(const core::ContextPtr& ctx, std::string_view relay,
                                 const Manifest& manifest, std::string_view product) override {
    return Download(ctx, relay, manifest, product);
  }
  core::Result<> install(const Archive& archive) override { return Install(archive); }
  core::Result<> relaunch() override { return Relaunch(); }
};

}  // namespace

std::shared_ptr<Client> hostClient() { return std::make_shared<HostClient>(); }

}  // namespace tarnu::update
