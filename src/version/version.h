#pragma once

// Build settings; change them with -D options at configure time. Their values are in one generated
// source file, so that a changed setting rebuilds that file alone.
namespace tarnu::version {

extern const char* const kVersion;
extern const char* const kDefaultRelay;
// Ed25519 key that signs update manifests, standard Base64.
extern const char* const kUpdatePublicKey;
// Reverse-DNS identifier prefix of the application (names the resume entry).
extern const char* const kAppId;
// When not empty, the identity file lives here instead of the user's configuration folder.
extern const char* const kDataDir;
// The direct stream's STUN servers without TARNU_STUN, separated by commas.
extern const char* const kDefaultStunServers;
// True when claims that show their key at once, without promising it first, are asked too;
// otherwise they are refused without a question.
extern const bool kAllowPlainClaims;
// What the agent reports as the operating system and architecture it was built for.
extern const char* const kOS;
extern const char* const kArch;

}  // namespace tarnu::version
