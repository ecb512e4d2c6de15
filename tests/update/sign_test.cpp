/*
 * Checks the signing side of updates: creating a key pair, describing an archive in a manifest,
 * signing it and having the update code verify the result. The files are written to a temporary
 * folder, and the public key returned by writeKeyPair is what the verification uses.
 */
#include "sign/sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/scoped.h"
#include "update/update.h"
#include "update_testing.h"

namespace tarnu::sign {
namespace {

using tarnu::testing::TempDir;
using ::testing::HasSubstr;
using update::testing::readFile;
using update::testing::writeFile;

unsigned modeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(Sign, KeygenWritesAnOwnerOnlySecretKeyAndNeverOverwritesIt) {
  TempDir dir("tarnu-sign");
  std::string key = dir.path() + "/update.key";
  auto pub = writeKeyPair(key);
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(readFile(key + ".pub"), *pub + "\n");
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(publicKeyOf(key), *pub);
  // Kept before the second attempt, so the last comparison shows that the refused call left the
  // key file untouched.
  std::string secret = readFile(key);
  auto again = writeKeyPair(key);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("file exists"));
  EXPECT_EQ(readFile(key), secret);
}

TEST(Sign, SignedManifestFileVerifiesWithThePublicKey) {
  TempDir dir("tarnu-sign");
  std::string key = dir.path() + "/update.key";
  auto pub = writeKeyPair(key);
  ASSERT_TRUE(pub);
  std::string archive = dir.path() + "/tarnu-fernwartung-0.6.0.zip";
  writeFile(archive, "zip bytes");
  auto manifest = manifestFor("0.6.0", update::Key("fernwartung"), archive);
  ASSERT_TRUE(manifest) << manifest.error().message;
  writeFile(dir.path() + "/manifest.json", *manifest);

  auto sigPath = signManifestFile(key, dir.path() + "/manifest.json");
  ASSERT_TRUE(sigPath) << sigPath.error().message;
  EXPECT_EQ(*sigPath, dir.path() + "/manifest.sig");
  // The signature covers exact bytes, so the text verified must be the same string that was
  // written to the file.
  auto verified = update::VerifyManifest(*manifest, readFile(*sigPath), *pub);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->version, "0.6.0");
  const update::Package& p = verified->packages.at(update::Key("fernwartung"));
  EXPECT_EQ(p.file, "tarnu-fernwartung-0.6.0.zip");
  // "zip bytes" has 9 characters, and a SHA-256 digest of 32 bytes is 64 hex digits.
  EXPECT_EQ(p.size, 9);
  EXPECT_EQ(p.sha256.size(), 64u);
}

TEST(Sign, BadSecretKeyIsRefused) {
  auto sig = signBytes("not a key", "data");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message, "sign: bad secret key");
}

}  // namespace
}  // namespace tarnu::sign
