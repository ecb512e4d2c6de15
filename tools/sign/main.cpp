// tarnu-sign: key pair and signatures for update manifests.
#include <cstdio>
#include <string>

#include "core/files.h"
#include "sign/sign.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarnu-sign keygen KEYFILE            (writes KEYFILE and KEYFILE.pub)\n"
               "       tarnu-sign public KEYFILE             (prints the public key)\n"
               "       tarnu-sign sign KEYFILE manifest.json (writes manifest.sig beside it)\n"
               "       tarnu-sign manifest OUT VERSION PACKAGE-KEY ARCHIVE\n");
  return 2;
}

int failed(const tarnu::core::Error& e) {
  std::fprintf(stderr, "tarnu-sign: %s\n", e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 3) {
    auto pub = tarnu::sign::writeKeyPair(argv[2]);
    if (!pub) return failed(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (command == "public" && argc == 3) {
    auto pub = tarnu::sign::publicKeyOf(argv[2]);
    if (!pub) return failed(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (command == "sign" && argc == 4) {
    auto out = tarnu::sign::signManifestFile(argv[2], argv[3]);
    if (!out) return failed(out.error());
    std::printf("%s\n", out->c_str());
    return 0;
  }
  if (command == "manifest" && argc == 6) {
    auto text = tarnu::sign::manifestFor(argv[3], argv[4], argv[5]);
    if (!text) return failed(text.error());
    if (auto r = tarnu::core::writeFileAtomic(argv[2], *text, 0644); !r) return failed(r.error());
    return 0;
  }
  return usage();
}
