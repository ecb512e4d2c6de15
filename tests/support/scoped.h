#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tarnu::testing {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const std::string& parent = "/tmp") {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the object's lifetime and restores the old value after.
// TZ takes effect at once (tzset), so time zones can be switched inside one test.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name, std::optional<std::string> value = std::nullopt)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) set(*value);
  }
  // The variable removed for the object's lifetime.
  static ScopedEnv unset(std::string name) { return ScopedEnv(std::move(name), Unset{}); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();
  }

  void set(const std::string& value) {
    ::setenv(name_.c_str(), value.c_str(), 1);
    ::tzset();
  }

 private:
  struct Unset {};
  ScopedEnv(std::string name, Unset) : ScopedEnv(std::move(name)) {
    ::unsetenv(name_.c_str());
    ::tzset();
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarnu::testing
