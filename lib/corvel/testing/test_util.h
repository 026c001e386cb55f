// Helpers shared by the client's tests: a scratch directory, scoped
// environment variables, and settings pointing at a local server.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/corvel/conf.h"
#include "platform/base/record.h"

namespace corveltest {

// A small configuration section the client tests decode into.
struct LogSection {
  std::string Dir;
  int64_t Level = 0;
};
BASE_RECORD(LogSection, BASE_FIELD(Dir, R"(yaml:"dir")"), BASE_FIELD(Level, R"(yaml:"level")"))

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (value) or unsets (nullopt) variables; restores them on destruction.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline std::shared_ptr<corvel::Conf> ConfFor(const std::string& address, std::vector<std::string> namespaces,
                                             std::string app = "roomsub") {
  auto conf = std::make_shared<corvel::Conf>();
  conf->AppID = std::move(app);
  conf->Cluster = "default";
  conf->NameSpaceNames = std::move(namespaces);
  conf->IP = address;
  conf->TagName = "yaml";
  return conf;
}

}  // namespace corveltest
