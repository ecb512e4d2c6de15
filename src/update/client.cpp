/*
 * Binds the update functions to one platform and one set of options behind the Client interface.
 * Most methods first resolve the installation through target(), return its error if that fails,
 * and then delegate. check() also keeps a stored floor, which it reads before the manifest is
 * checked and raises afterwards.
 */
#include "core/files.h"
#include "update/update.h"

namespace tarnu::update {
namespace {

class HostClient final : public Client {
 public:
  HostClient(Platform platform, ClientOptions options)
      : platform_(platform), options_(std::move(options)) {}

  core::Result<CheckResult> check(const core::ContextPtr& ctx, std::string_view relay,
                                  std::string_view product, std::string_view current) override {
    auto installation = target();
    if (!installation) return std::unexpected(installation.error());
    // The floor's path depends on the installation, so target() has to succeed first.
    const std::string path = floorPath(platform_, *installation);
    auto floor = ReadFloor(path, current);
    if (!floor) return std::unexpected(floor.error());
    auto checked = Check(ctx, relay, product, current, *floor, options_.now(), options_.publicKey);
    // Returning here leaves the stored floor untouched, so a manifest that did not pass cannot
    // raise it.
    if (!checked) return checked;
    // Raised by every manifest that passed, not only by an install: otherwise a relay could
    // later serve an older signed release that is still above the installed version.
    if (auto raised = RaiseStored(path, *floor, checked->manifest); !raised) {
      // A floor that cannot be stored fails the whole check, so the caller gets no manifest whose
      // floor went unrecorded.
      return std::unexpected(raised.error());
    }
    return checked;
  }
  core::Result<Archive> download(const core::ContextPtr& ctx, std::string_view relay,
                                 const Manifest& manifest, std::string_view product) override {
    return Download(ctx, relay, manifest, product);
  }
  core::Result<> install(const Archive& archive, const Manifest& manifest) override {
    auto installation = target();
    if (!installation) return std::unexpected(installation.error());
    // The time is read afresh here, not carried over from check().
    return installAccepted(platform_, archive, manifest, *installation, options_.now());
  }
  core::Result<> relaunch() override {
    auto installation = target();
    if (!installation) return std::unexpected(installation.error());
    auto executable = startExecutable();
    if (!executable) return std::unexpected(executable.error());
    // The installation comes from target() but the file name from startExecutable(), so both must
    // be known before anything is relaunched.
    return relaunchFrom(platform_, *installation, core::baseName(*executable));
  }
  core::Result<> restore() override {
    auto installation = target();
    if (!installation) return std::unexpected(installation.error());
    return restorePrevious(platform_, *installation);
  }
  core::Result<> forgetPrevious() override {
    auto installation = target();
    if (!installation) return std::unexpected(installation.error());
    // Qualified because the plain name would find this member function, which hides the one in the
    // namespace.
    return update::forgetPrevious(platform_, *installation);
  }
  bool updatedByPackageManager() override {
    auto executable = startExecutable();
    // If the executable cannot be determined, the answer is false and the error is not passed on.
    return executable && installedByPackageManager(platform_, *executable);
  }

 private:
  // A target set in the options wins over the one Target() finds. Nothing is cached: each call
  // resolves it again.
  core::Result<std::string> target() const {
    if (!options_.target.empty()) return options_.target;
    return Target(platform_);
  }

  const Platform platform_;
  const ClientOptions options_;
};

}  // namespace

std::shared_ptr<Client> newClient(Platform platform, ClientOptions options) {
  return std::make_shared<HostClient>(platform, std::move(options));
}

}  // namespace tarnu::update
