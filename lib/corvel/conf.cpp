/*
 * Builds a settings record either from the process environment or from one JSON file. Both ways
 * fill a newly allocated Conf and return it shared, or return an error instead. Only the
 * environment path insists on an app id and an address and fills in a cluster; the file path
 * returns just what was decoded. The backup switch has its own reader, whose error the environment
 * path drops, so a caller who wants it asks that reader directly.
 */
#include "lib/corvel/conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/setting.h"
#include "platform/decode/decode.h"
#include "platform/decode/json.h"

namespace corvel {
namespace {

// Settings files are a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxConfFile = 1u << 20;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Does not trim and keeps empty items: "a,,b," gives "a", "", "b", "". An empty input gives one
// empty item, so the result always has at least one element.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<std::shared_ptr<Conf>> NewConfWithENV() {
  auto conf = std::make_shared<Conf>();
  conf->AppID = Getenv("corvel_appid");
  conf->Cluster = Getenv("corvel_cluster");
  conf->NameSpaceNames = SplitComma(Getenv("corvel_namespaces"));
  conf->IP = Getenv("corvel_ip");
  conf->TagName = Getenv("corvel_tagname");
  std::string one = Getenv("corvel_onenamespacemode");
  conf->OneNamespaceMode = one == "1" || one == "yes";
  conf->Secret = Getenv("corvel_secret");
  conf->BackupDir = Getenv("corvel_backup_dir");
  conf->EnableLocalCache = LocalCacheSetting().value;
  if (conf->AppID.empty() || conf->IP.empty()) return base::Error::New("environment variable not set");
  if (conf->Cluster.empty()) conf->Cluster = "default";
  return conf;
}

base::Result<bool> LocalCacheSetting() {
  std::optional<std::string> v = base::Setting("corvel_enable_local_cache");
  if (!v || *v == "0" || *v == "no") return false;
  if (*v == "1" || *v == "yes") return true;
  // The value comes with the error, so a caller that ignores the error still reads false.
  return {false,
          base::BadSetting("corvel_enable_local_cache", *v, "is none of 1, yes, 0, no", "the local backup stays off")};
}

base::Result<std::shared_ptr<Conf>> NewConf(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // errno has to be read before Println, whose own output calls may overwrite it.
    base::Error err = base::Errorf("open %s: %s", path, LowerFirst(base::ErrnoText(errno)));
    base::Println("err:", err);
    return err;
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Checked after each chunk, so at most one buffer beyond the limit is held in memory.
    if (text.size() > kMaxConfFile) {
      std::fclose(f);
      return base::Errorf("read %s: settings file larger than %d bytes", path, kMaxConfFile);
    }
  }
  // fread returns 0 both at the end and on failure; only ferror tells them apart, and it needs the
  // file still open.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Errorf("read %s: %s", path, LowerFirst(base::ErrnoText(errno)));

  // One JSON value is read; what follows it is not looked at.
  decode::JSONOptions opts;
  opts.allow_trailing = true;
  base::Result<decode::Value> doc = decode::ParseJSON(text, opts);
  if (doc.err) return doc.err;
  auto conf = std::make_shared<Conf>();
  if (base::Error err = decode::Decode(doc.value, conf.get(), "json")) return err;
  return conf;
}

}  // namespace corvel
