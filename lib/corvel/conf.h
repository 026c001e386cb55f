// Settings of the configuration-center client, read from the environment
// (NewConfWithENV) or from a JSON settings file (NewConf). A settings record
// is made once, completed when the client starts, and then only read; it is
// shared (not copied) by every part of one client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace corvel {

struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host[:port] of the configuration service, used in URLs unchanged
  bool OneNamespaceMode = false;
  std::string TagName;  // field tag name the records are decoded by; "" becomes "config" at start
  bool EnableLocalCache = false;
  // The application's access key: when set, every request is signed. Never
  // printed or logged.
  std::string Secret;
  // Folder of the backup file; empty: the working directory.
  std::string BackupDir;
};

BASE_RECORD(Conf, BASE_FIELD(AppID, R"(json:"appId")"), BASE_FIELD(Cluster, R"(json:"cluster")"),
            BASE_FIELD(NameSpaceNames, R"(json:"namespaceNames")"), BASE_FIELD(IP, R"(json:"ip")"),
            BASE_FIELD(OneNamespaceMode, R"(json:"oneNamespaceMode")"), BASE_FIELD(TagName, R"(json:"tagname")"),
            BASE_FIELD(EnableLocalCache, R"(json:"enable_local_cache")"), BASE_FIELD(Secret, R"(json:"secret")"),
            BASE_FIELD(BackupDir, R"(json:"-")"))

// Settings from corvel_appid, corvel_cluster, corvel_namespaces, corvel_ip,
// corvel_tagname, corvel_onenamespacemode, corvel_secret,
// corvel_enable_local_cache (LocalCacheSetting) and corvel_backup_dir. Fails
// with "environment variable not set" when corvel_appid or corvel_ip is
// empty; an empty cluster becomes "default". Prints nothing.
base::Result<std::shared_ptr<Conf>> NewConfWithENV();

// corvel_enable_local_cache: "1" or "yes" turns the backup on; unset, empty,
// "0" or "no" leave it off; any other value leaves it off with the error of
// the one settings rule (the caller reports it).
base::Result<bool> LocalCacheSetting();

// Settings from one JSON value in the file at `path`, keys matched without
// regard to letter case, unknown keys ignored, no defaults applied. When the
// file cannot be opened, prints "err: <error>" to standard output and
// returns the error; a decoding error is returned without printing.
base::Result<std::shared_ptr<Conf>> NewConf(const std::string& path);

}  // namespace corvel
