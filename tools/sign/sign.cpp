#include "sign/sign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"

namespace tarnu::sign {
namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Creates the file; fails when it exists, so that a key is never overwritten by accident.
core::Result<> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return core::fail("open " + path + ": " + errnoText(errno));
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail("write " + path + ": " + errnoText(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::fail("close " + path + ": " + errnoText(errno));
  return {};
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

KeyPair generateKeyPair() {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{core::base64Encode(std::span<const std::uint8_t>(pk, sizeof pk)),
               core::base64Encode(std::span<const std::uint8_t>(sk, sizeof sk))};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

core::Result<std::string> writeKeyPair(const std::string& path) {
  KeyPair pair = generateKeyPair();
  if (auto r = writeNewFile(path, pair.secretKey + "\n", 0600); !r)
    return std::unexpected(r.error());
  if (auto r = writeNewFile(path + ".pub", pair.publicKey + "\n", 0644); !r) {
    return std::unexpected(r.error());
  }
  return pair.publicKey;
}

core::Result<std::string> publicKeyOf(const std::string& path) {
  auto text = core::readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto sk = core::base64Decode(trimSpace(*text));
  if (!sk || sk->size() != crypto_sign_SECRETKEYBYTES) return core::fail("sign: bad secret key");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, sk->data());
  sodium_memzero(sk->data(), sk->size());
  return core::base64Encode(std::span<const std::uint8_t>(pk, sizeof pk));
}

core::Result<std::string> signBytes(std::string_view secretKey, std::string_view data) {
  if (sodium_init() < 0) return core::fail("sign: cannot initialise libsodium");
  auto sk = core::base64Decode(trimSpace(secretKey));
  if (!sk || sk->size() != crypto_sign_SECRETKEYBYTES) return core::fail("sign: bad secret key");
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), sk->data());
  sodium_memzero(sk->data(), sk->size());
  return core::base64Encode(std::span<const std::uint8_t>(sig, sizeof sig));
}

core::Result<std::string> signManifestFile(const std::string& keyPath,
                                           const std::string& manifestPath) {
  auto key = core::readWholeFile(keyPath);
  if (!key) return std::unexpected(key.error());
  auto manifest = core::readWholeFile(manifestPath);
  if (!manifest) return std::unexpected(manifest.error());
  auto sig = signBytes(*key, *manifest);
  if (!sig) return sig;
  std::string out = folderOf(manifestPath) + "/manifest.sig";
  if (auto r = core::writeFileAtomic(out, *sig + "\n", 0644); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

core::Result<std::string> manifestFor(const std::string& version, const std::string& packageKey,
                                      const std::string& archivePath) {
  auto archive = core::readWholeFile(archivePath);
  if (!archive) return std::unexpected(archive.error());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(archive->data()),
                     archive->size());
  auto slash = archivePath.find_last_of('/');
  std::string file = slash == std::string::npos ? archivePath : archivePath.substr(slash + 1);
  core::Json package;
  package["file"] = file;
  package["sha256"] = core::toHex(digest);
  package["size"] = static_cast<std::int64_t>(archive->size());
  core::Json manifest;
  manifest["version"] = version;
  manifest["published"] = core::Timestamp::now().rfc3339();
  manifest["packages"][packageKey] = package;
  return core::dump(manifest, 2) + "\n";
}

}  // namespace tarnu::sign
