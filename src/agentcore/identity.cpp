#include "agentcore/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"

namespace tarnu::agentcore {

namespace {
constexpr const char* kFileName = "agent.json";
constexpr const char* kFolderName = "Tarnu Fernwartung";
constexpr std::size_t kSecretBytes = 32;
constexpr mode_t kFileMode = 0600;
constexpr const char* kTextNotOurs = "folder missing or not ours alone";

// Ours alone: owned by this user and writable by nobody else.
bool ownedAlone(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder itself, never a link in its place, and only when it is ours alone; -1 otherwise.
int openFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // a slash would follow a link
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !ownedAlone(st))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The file's content when it is a regular file of ours alone and not larger than the limit.
std::optional<std::string> readTrusted(int dirFd) {
  // O_NONBLOCK: a FIFO planted in the file's place must not hold the open.
  core::UniqueFd file(::openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedAlone(st) ||
      st.st_size > static_cast<off_t>(kIdentityFileLimit)) {
    return std::nullopt;
  }
  std::string text(kIdentityFileLimit + 1, '\0');  // one more byte shows a file that grew
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kIdentityFileLimit) return std::nullopt;
  text.resize(done);
  return text;
}

// false with errno set.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The one temporary file of a write. A fixed name, truncated by each write, so that writes cut
// short (a kill) never leave more than this one behind.
constexpr const char* kTempName = ".agent.json.tmp";
// Earlier writes named their temporary files ".agent-<16 hex digits>.tmp".
constexpr std::string_view kOldTempPrefix = ".agent-";
constexpr std::string_view kOldTempSuffix = ".tmp";

bool isOldTempName(std::string_view name) {
  if (!name.starts_with(kOldTempPrefix) || !name.ends_with(kOldTempSuffix)) return false;
  name.remove_prefix(kOldTempPrefix.size());
  name.remove_suffix(kOldTempSuffix.size());
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes temporary files that writes of earlier versions left behind.
void removeOldTempFiles(int dirFd) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (isOldTempName(entry->d_name)) (void)::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// The temporary file, emptied, or -1 when it cannot be had. Whatever else sits under its name (a
// link, a FIFO, a file not ours alone) is removed first.
int openTemp(int dirFd) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(dirFd, kTempName,
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAlone(st)) {
      if (::ftruncate(fd, 0) == 0) return fd;
      ::close(fd);
      return -1;
    }
    if (fd >= 0) ::close(fd);
    (void)::unlinkat(dirFd, kTempName, 0);
  }
  return -1;
}

// The folder's lock keeps two writers (two agents of this user) out of the one temporary file;
// the kernel drops it with a killed writer.
class FolderLock {
 public:
  explicit FolderLock(int dirFd) : dirFd_(dirFd) {
    int locked;
    do {
      locked = ::flock(dirFd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    held_ = locked == 0;
  }
  ~FolderLock() {
    if (held_) (void)::flock(dirFd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  const int dirFd_;
  bool held_ = false;
};

// The temporary file and a rename: readers, and a restart after a crash, see the old or the new
// record, never half of one. Called with the folder's lock held; `folder` names it in errors.
core::Result<> writeAtomic(int dirFd, const std::string& folder, std::string_view data) {
  removeOldTempFiles(dirFd);
  const std::string temp = folder + "/" + kTempName;
  auto failed = [&](const char* op) {
    const int err = errno;
    (void)::unlinkat(dirFd, kTempName, 0);
    return core::fail(core::fsError(op, temp, err));
  };
  core::UniqueFd file(openTemp(dirFd));
  if (!file.valid()) return failed("open");
  if (::fchmod(file.get(), kFileMode) != 0) return failed("chmod");
  if (!writeAll(file.get(), data)) return failed("write");
  if (::fsync(file.get()) != 0) return failed("fsync");
  if (auto closed = file.close(temp); !closed) {
    (void)::unlinkat(dirFd, kTempName, 0);
    return closed;
  }
  if (::renameat(dirFd, kTempName, dirFd, kFileName) != 0) return failed("rename");
  (void)::fsync(dirFd);  // the rename itself survives a power loss
  return {};
}

// The record's text, never longer than a load reads: a file over the limit would be ignored at
// the next start, which then makes a new secret, and so a new session code, and overwrites it.
// What gives way is what a resume needs, the crypto session first, then the consent; the secret
// and the code stay.
std::string fittingText(Identity id) {
  std::string text = encodeIdentity(id);
  if (text.size() <= kIdentityFileLimit) return text;
  id.e2e.clear();
  text = encodeIdentity(id);
  if (text.size() <= kIdentityFileLimit) return text;
  id.clearConsent();
  text = encodeIdentity(id);
  if (text.size() <= kIdentityFileLimit) return text;
  id.code.clear();
  return encodeIdentity(id);
}

}  // namespace

bool Identity::consentValidFor(const std::string& op) const {
  return !op.empty() && op == consentOp && core::Timestamp::now().before(consentUntil);
}

void Identity::clearConsent() {
  consentOp.clear();
  consentUntil = core::Timestamp();
  e2e.clear();
}

std::string encodeIdentity(const Identity& id) {
  core::Json j;
  core::putNonEmpty(j, "code", id.code);
  j["secret"] = id.secret;
  core::putNonEmpty(j, "consent_operator", id.consentOp);
  j["consent_until"] = id.consentUntil.rfc3339();
  core::putNonEmpty(j, "e2e", id.e2e);
  return core::dump(j, 2);
}

Identity decodeIdentity(std::string_view text) {
  Identity id;
  auto parsed = core::parse(text);
  if (!parsed || !parsed->is_object()) return id;
  // Each field on its own: one of the wrong type must not cost the others, least of all
  // the secret, which would give the agent a new session code.
  const core::Json& record = *parsed;
  core::JsonReader(record).str("code", id.code);
  core::JsonReader(record).str("secret", id.secret);
  core::JsonReader(record).str("consent_operator", id.consentOp);
  core::JsonReader(record).time("consent_until", id.consentUntil);
  core::JsonReader(record).str("e2e", id.e2e);
  return id;
}

IdentityStore::IdentityStore(std::shared_ptr<platform::System> system, std::string dataDir)
    : system_(std::move(system)), dataDir_(std::move(dataDir)) {}

std::string IdentityStore::folder() const {
  if (!dataDir_.empty()) return dataDir_;
  if (auto config = system_->configDir()) return *config + "/" + kFolderName;
  return system_->tempDir() + "/" + kFolderName;
}

std::string IdentityStore::identityPath() const { return folder() + "/" + kFileName; }

Identity IdentityStore::loadIdentity() const {
  Identity id;
  std::optional<std::string> text;
  if (core::UniqueFd dir(openFolder(folder())); dir.valid()) text = readTrusted(dir.get());
  if (text) id = decodeIdentity(*text);
  if (id.secret.empty()) {
    id.secret = core::randomHex(kSecretBytes);
    (void)save(id);  // the secret of this run works unsaved; the next start tries again
  }
  return id;
}

core::Result<> IdentityStore::save(const Identity& id) const {
  const std::string path = folder();
  if (auto made = core::makePrivateDirs(path); !made) return made;
  core::UniqueFd dir(openFolder(path));
  if (!dir.valid()) return core::fail(path + ": " + kTextNotOurs);
  FolderLock lock(dir.get());
  if (!lock.held()) return core::fail(core::fsError("lock", path, errno));
  return writeAtomic(dir.get(), path, fittingText(id));
}

bool IdentityStore::readable() const { return core::UniqueFd(openFolder(folder())).valid(); }

void IdentityStore::forgetConsent() const {
  const std::string path = folder();
  core::UniqueFd dir(openFolder(path));
  if (!dir.valid()) return;
  FolderLock lock(dir.get());
  auto text = lock.held() ? readTrusted(dir.get()) : std::nullopt;
  if (!text) return;
  Identity id = decodeIdentity(*text);
  if (id.consentOp.empty() && id.e2e.empty()) return;
  id.clearConsent();
  (void)writeAtomic(dir.get(), path, fittingText(id));
}

struct IdentityWriter::State {
  explicit State(IdentityStore s) : store(std::move(s)) {}
  const IdentityStore store;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::optional<Identity> waiting;
  std::uint64_t handed = 0;   // records handed over
  std::uint64_t written = 0;  // of those, how many are done (written or replaced by a newer one)
  core::Result<> lastWrite;   // how the newest done write went
  bool stopping = false;
  bool exited = false;
};

IdentityWriter::IdentityWriter(IdentityStore store, std::chrono::milliseconds patience)
    : patience_(patience), state_(std::make_shared<State>(std::move(store))) {
  // The thread holds the state, so a write stuck past the destructor's limit ends safely alone.
  std::thread([state = state_] {
    std::unique_lock lock(state->mu);
    while (true) {
      state->cv.wait(lock, [&] { return state->waiting || state->stopping; });
      if (!state->waiting) break;
      Identity next = std::move(*state->waiting);
      state->waiting.reset();
      const std::uint64_t upTo = state->handed;
      lock.unlock();
      auto saved = state->store.save(next);
      lock.lock();
      state->written = upTo;
      state->lastWrite = std::move(saved);
      state->cv.notify_all();
    }
    state->exited = true;
    state->cv.notify_all();
  }).detach();
}

IdentityWriter::~IdentityWriter() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->cv.wait_for(lock, patience_, [this] { return state_->exited; });
}

void IdentityWriter::save(Identity id) {
  std::lock_guard lock(state_->mu);
  state_->waiting = std::move(id);
  ++state_->handed;
  state_->cv.notify_all();
}

core::Result<bool> IdentityWriter::flush() const {
  std::unique_lock lock(state_->mu);
  const std::uint64_t target = state_->handed;
  if (!state_->cv.wait_for(lock, patience_, [&] { return state_->written >= target; })) {
    return false;
  }
  if (!state_->lastWrite) return std::unexpected(state_->lastWrite.error());
  return true;
}

}  // namespace tarnu::agentcore
