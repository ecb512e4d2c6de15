#include "e2e/e2e.h"

#include <sodium.h>

#include <cstring>

#include "core/encoding.h"

namespace tarnu::e2e {
namespace {

constexpr std::string_view kAadPrefix = "tarnu-e2e-v1|";
constexpr std::size_t kSenderBytes = 8;

// The replay table as written in the exported text; a missing or null table is empty. One
// larger than any Export writes is refused rather than cut.
template <class Table>
bool readLast(const core::Json* value, Table& out) {
  if (!value) return true;
  if (value->size() > kReplaySenders) return false;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = 0;
    } else if (it->is_number_unsigned()) {
      out[it.key()] = it->get<std::uint64_t>();
    } else {
      return false;
    }
  }
  return true;
}

std::span<std::uint8_t> writable(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// Leaves in `buffer` only its bytes [start, start + size), moved to the front; every other byte
// is wiped.
void keepOnly(std::string& buffer, std::size_t start, std::size_t size) {
  std::memmove(buffer.data(), buffer.data() + start, size);
  core::wipe(writable(buffer).subspan(size));
  buffer.resize(size);
}

}  // namespace

Session::Session(std::string code, const Key& send, const Key& recv, std::string sender,
                 std::uint64_t seq, ReplayTable last, std::string sas)
    : code_(std::move(code)),
      send_(send),
      recv_(recv),
      sender_(std::move(sender)),
      seq_(seq),
      last_(std::move(last)),
      sas_(std::move(sas)) {}

Session::~Session() {
  // The keys are const for the session's life; its end is where they are wiped.
  core::wipe(std::span<std::uint8_t>(const_cast<std::uint8_t*>(send_.data()), send_.size()));
  core::wipe(std::span<std::uint8_t>(const_cast<std::uint8_t*>(recv_.data()), recv_.size()));
}

std::string Session::newSender() { return core::randomHex(kSenderBytes); }

std::string Session::aad(std::string_view tool) const {
  std::string out(kAadPrefix);
  out += code_;
  out += '|';
  out += tool;
  return out;
}

core::Result<Sealed> Session::Seal(std::string_view tool, const core::Json& value, std::uint64_t re,
                                   std::string_view to) {
  const core::Bytes nonce = core::randomBytes(kNonceSize);
  return seal(tool, value, re, to, NonceView(nonce.data(), kNonceSize));
}

core::Result<Sealed> Session::seal(std::string_view tool, const core::Json& value, std::uint64_t re,
                                   std::string_view to, NonceView nonce) {
  const std::size_t payloadSize = core::dumpSize(value);
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++seq_;
  }
  // The envelope, compact: s, n, re (left out when 0), to (left out when empty), b.
  std::string head = R"({"s":)" + core::dump(sender_) + R"(,"n":)" + std::to_string(n);
  if (re != 0) head += R"(,"re":)" + std::to_string(re);
  if (!to.empty()) head += R"(,"to":)" + core::dump(std::string(to));
  head += R"(,"b":)";
  const std::size_t envelopeSize = head.size() + payloadSize + 1;

  // Nonce, envelope and tag are written, encrypted and turned into Base64 in one buffer, so that
  // a large payload is written once and needs no second buffer.
  const std::size_t sealedSize = kNonceSize + envelopeSize + kTagSize;
  std::string buffer;
  buffer.reserve((sealedSize + 2) / 3 * 4);
  buffer.append(nonce.begin(), nonce.end());
  buffer += head;
  core::appendDump(buffer, value);
  buffer += '}';
  buffer.resize(sealedSize);

  const auto body = writable(buffer).subspan(kNonceSize);
  aeadEncrypt(send_, nonce, body.first(envelopeSize), aad(tool), body);
  core::base64EncodeInPlace(buffer);
  return Sealed{std::move(buffer), n};
}

core::Result<Opened> Session::Open(std::string_view tool, std::string_view sealed, bool strict) {
  auto bytes = core::base64Decode<std::string>(sealed);
  if (!bytes) return core::fail("e2e: bad encoding");
  core::WipeOnExit wipePlain(*bytes);  // decrypted in place below
  if (bytes->size() < kNonceSize + kTagSize) return core::fail("e2e: too short");

  // Decrypted in place: the plaintext ends up where the ciphertext began.
  const auto data = writable(*bytes);
  const auto body = data.subspan(kNonceSize);
  const auto plain = body.first(body.size() - kTagSize);
  if (!aeadDecrypt(recv_, data.first<kNonceSize>(), body, aad(tool), plain)) {
    return core::fail("e2e: authentication failed (tampered or wrong key)");
  }

  // The payload may be megabytes: it is checked in place and handed on as it arrived, and only
  // the small fields are read into a tree.
  auto members = core::rawMembers(core::asText(plain));
  if (!members) return core::fail("e2e: bad payload");
  core::Json fields = core::Json::object();
  std::string_view payload(bytes->data(), 0);  // empty when the envelope has no b
  for (const auto& [key, raw] : *members) {
    if (key == "b") {
      payload = raw;
    } else if (key == "s" || key == "n" || key == "re" || key == "to") {
      auto value = core::parse(raw);
      if (!value) return core::fail("e2e: bad payload");
      fields[key] = std::move(*value);
    }
  }
  Opened opened;
  std::string to;
  core::JsonReader reader(fields);
  reader.str("s", opened.sender).u64("n", opened.n).u64("re", opened.re).str("to", to);
  if (!reader.ok()) return core::fail("e2e: bad payload");
  // Replies from before the field carry no `to`; they open as they always did.
  if (!to.empty() && to != sender_) return core::fail("e2e: reply meant for another sender");

  if (strict) {
    std::lock_guard lock(mu_);
    auto it = last_.find(opened.sender);
    const bool known = it != last_.end();
    if ((known ? it->second : 0) >= opened.n) return core::fail("e2e: replayed message rejected");
    // A sender that is let in is never forgotten again, so a full table lets in no more.
    if (!known && last_.size() >= kReplaySenders) {
      return core::fail("e2e: too many senders in this access (at most " +
                        std::to_string(kReplaySenders) + ")");
    }
    last_[opened.sender] = opened.n;
  }
  // The payload leaves in the buffer it was decrypted in, instead of a copy of megabytes.
  keepOnly(*bytes, payload.data() - bytes->data(), payload.size());
  opened.payload = std::move(*bytes);
  return opened;
}

std::string Session::Export() const {
  core::Json last = core::Json::object();
  core::Json out;
  std::lock_guard lock(mu_);
  for (const auto& [sender, n] : last_) last[sender] = n;
  out["code"] = code_;
  out["send"] = core::base64Encode(send_);
  out["recv"] = core::base64Encode(recv_);
  out["sender"] = sender_;
  out["seq"] = seq_;
  out["last"] = std::move(last);
  out["sas"] = sas_;
  return core::base64Encode(core::dump(out));
}

core::Result<std::shared_ptr<Session>> Session::Import(std::string_view text) {
  auto decoded = core::base64Decode(text);
  if (!decoded) return core::fail("e2e: exported session is not Base64");
  core::WipeOnExit wipeDecoded(*decoded);
  auto json = core::parse(core::asText(*decoded));
  if (!json) return core::fail("e2e: exported session is not JSON");

  std::string code, send, recv, sender, sas;
  std::uint64_t seq = 0;
  ReplayTable last;
  core::JsonReader reader(*json);
  reader.str("code", code).str("send", send).str("recv", recv).str("sender", sender);
  reader.u64("seq", seq).str("sas", sas);
  const core::Json* lastJson = reader.object("last");
  auto sendRaw = core::base64Decode(send);
  auto recvRaw = core::base64Decode(recv);
  core::WipeOnExit wipeSend(send), wipeRecv(recv);
  if (!reader.ok() || !readLast(lastJson, last) || !sendRaw || !recvRaw) {
    return core::fail("e2e: exported session has a malformed field");
  }
  core::WipeOnExit wipeSendRaw(*sendRaw), wipeRecvRaw(*recvRaw);
  auto sendKey = toKey(*sendRaw);
  auto recvKey = toKey(*recvRaw);
  if (!sendKey || !recvKey) return core::fail("e2e: invalid session");
  core::WipeOnExit wipeSendKey(*sendKey), wipeRecvKey(*recvKey);
  return std::shared_ptr<Session>(new Session(std::move(code), *sendKey, *recvKey,
                                              std::move(sender), seq, std::move(last),
                                              std::move(sas)));
}

bool Session::SameKeys(const Session& other) const {
  return code_ == other.code_ && sender_ == other.sender_ &&
         sodium_memcmp(send_.data(), other.send_.data(), send_.size()) == 0 &&
         sodium_memcmp(recv_.data(), other.recv_.data(), recv_.size()) == 0;
}

std::shared_ptr<Session> Session::Fork() const {
  return std::shared_ptr<Session>(new Session(code_, send_, recv_, newSender(), 0, {}, sas_));
}

}  // namespace tarnu::e2e
