// The service's settings: the root record EntityServer with one record per
// section, filled from the configuration center and kept in a guarded copy
// (the held record). The rest of the service reads single sections through
// the getters below, each returning a copy taken under the read lock.
//
// Sections are held by shared reference; an absent section is a null
// reference. A getter whose section is absent returns an empty section and
// writes one warning line naming that section (once per section and
// process); Validate() tells at start-up which section is missing so the
// main program can refuse to start.
//
// Thread safety: every function here may be called from any thread. Init()
// is called once, before anything else reads the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace config {

// Log writer settings.
struct EntityLog {
  std::string Dir;
  std::string File;
  int64_t Level = 0;
  bool SaveFile = false;
};
BASE_RECORD(EntityLog, BASE_FIELD(Dir, R"(yaml:"dir")"), BASE_FIELD(File, R"(yaml:"file")"),
            BASE_FIELD(Level, R"(yaml:"level")"), BASE_FIELD(SaveFile, R"(yaml:"savefile")"))

// A MySQL connection. The key "max_conncetion" is spelled so on purpose.
struct EntityMysql {
  std::string Host;
  std::string DBName;
  std::string User;
  std::string Password;
  int64_t MaxIdleConnection = 0;
  int64_t MaxConnection = 0;
};
BASE_RECORD(EntityMysql, BASE_FIELD(Host, R"(yaml:"host" json:"host")"),
            BASE_FIELD(DBName, R"(yaml:"database" json:"database")"), BASE_FIELD(User, R"(yaml:"username" json:"-")"),
            BASE_FIELD(Password, R"(yaml:"password" json:"-")"),
            BASE_FIELD(MaxIdleConnection, R"(yaml:"max_idle" json:"max_idle_connection")"),
            BASE_FIELD(MaxConnection, R"(yaml:"max_conncetion" json:"max_connection")"))

// A Redis connection; PoolTimeout is the read time-out in seconds.
struct EntityRedis {
  std::string Addr;
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  int64_t PoolTimeout = 0;
};
BASE_RECORD(EntityRedis, BASE_FIELD(Addr, R"(yaml:"addr" json:"addr")"),
            BASE_FIELD(Password, R"(yaml:"password" json:"-")"), BASE_FIELD(DB, R"(yaml:"db" json:"db")"),
            BASE_FIELD(PoolSize, R"(yaml:"pool_size" json:"pool_size")"),
            BASE_FIELD(PoolTimeout, R"(yaml:"pool_timeout" json:"pool_timeout")"))

struct EntityPropServer {
  std::string Addr;
  int64_t Port = 0;
  int64_t TimeOut = 0;
};
BASE_RECORD(EntityPropServer, BASE_FIELD(Addr, R"(yaml:"addr" json:"addr")"),
            BASE_FIELD(Port, R"(yaml:"port" json:"port")"), BASE_FIELD(TimeOut, R"(yaml:"timeout" json:"timeout")"))

// Edition switch; the event handlers read ID.
struct EntityBrand {
  int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  int64_t Userfrom = 0;
};
BASE_RECORD(EntityBrand, BASE_FIELD(ID, R"(yaml:"id")"), BASE_FIELD(Tag, R"(yaml:"tag")"),
            BASE_FIELD(Domain, R"(yaml:"domain")"), BASE_FIELD(Name, R"(yaml:"name")"),
            BASE_FIELD(Userfrom, R"(yaml:"userfrom")"))

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::string TopicPlayUser;
  std::string TopicGetui;
  std::string TopicMsg;
  std::string TopicFamilyGame;
  std::string TopicOpCard;
  int64_t MinBytes = 0;
  int64_t MaxBytes = 0;
};
BASE_RECORD(KafkaConfig, BASE_FIELD(Brokers, R"(yaml:"brokers")"), BASE_FIELD(GroupID, R"(yaml:"groupid")"),
            BASE_FIELD(TopicPlayUser, R"(yaml:"topic_playuser")"), BASE_FIELD(TopicGetui, R"(yaml:"topic_getui")"),
            BASE_FIELD(TopicMsg, R"(yaml:"topic_msg")"), BASE_FIELD(TopicFamilyGame, R"(yaml:"topic_familygame")"),
            BASE_FIELD(TopicOpCard, R"(yaml:"topic_opcard")"), BASE_FIELD(MinBytes, R"(yaml:"minbytes")"),
            BASE_FIELD(MaxBytes, R"(yaml:"maxbytes")"))

// Log-service producer settings; an empty Endpoint leaves the producer off.
struct EntityAliLog {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string Topic;
};
BASE_RECORD(EntityAliLog, BASE_FIELD(Endpoint, R"(yaml:"endpoint")"), BASE_FIELD(AccessKeyID, R"(yaml:"accessKeyId")"),
            BASE_FIELD(AccessKeySecret, R"(yaml:"accessKeySecret")"), BASE_FIELD(Project, R"(yaml:"project")"),
            BASE_FIELD(Topic, R"(yaml:"topic")"))

struct EntityGsdk {
  std::string IP;
  int64_t Port = 0;
  int64_t MaxPoolSize = 0;
  std::string AppID;
  std::string AuthKey;
};
BASE_RECORD(EntityGsdk, BASE_FIELD(IP, R"(yaml:"ip")"), BASE_FIELD(Port, R"(yaml:"port")"),
            BASE_FIELD(MaxPoolSize, R"(yaml:"max_pool_size")"), BASE_FIELD(AppID, R"(yaml:"app_id")"),
            BASE_FIELD(AuthKey, R"(yaml:"auth_key")"))

// The root record. Copying it is shallow: the copy shares the sections.
struct EntityServer {
  int64_t Port = 0;
  bool FreeCard = false;
  bool Cross = false;
  std::string RunMode;
  std::shared_ptr<EntityLog> Log;
  std::shared_ptr<EntityMysql> Mysql;
  std::shared_ptr<EntityMysql> ZjMysql;
  std::shared_ptr<EntityRedis> Redis;
  std::shared_ptr<EntityRedis> Redis8;
  std::shared_ptr<EntityPropServer> PropServer;
  std::shared_ptr<EntityBrand> Brand;
  std::shared_ptr<KafkaConfig> Kafka;
  std::shared_ptr<EntityAliLog> Alilog;
  std::shared_ptr<EntityGsdk> Gsdk;
  std::map<uint32_t, int64_t> RecordMount;
};
BASE_RECORD(EntityServer, BASE_FIELD(Port, R"(yaml:"port")"), BASE_FIELD(FreeCard, R"(yaml:"freecard")"),
            BASE_FIELD(Cross, R"(yaml:"cross")"), BASE_FIELD(RunMode, R"(yaml:"run_mode")"),
            BASE_FIELD(Log, R"(yaml:"log")"), BASE_FIELD(Mysql, R"(yaml:"mysql")"),
            BASE_FIELD(ZjMysql, R"(yaml:"mysql_zhanji")"), BASE_FIELD(Redis, R"(yaml:"redis")"),
            BASE_FIELD(Redis8, R"(yaml:"redis8")"), BASE_FIELD(PropServer, R"(yaml:"propServer")"),
            BASE_FIELD(Brand, R"(yaml:"brand")"), BASE_FIELD(Kafka, R"(yaml:"kafka")"),
            BASE_FIELD(Alilog, R"(yaml:"alilog")"), BASE_FIELD(Gsdk, R"(yaml:"gsdk")"),
            BASE_FIELD(RecordMount, R"(yaml:"recordmount")"))

// Starts the configuration-center client, fills the held record from it and
// prints the configuration block to standard output. A client that fails to
// start is reported with one "corvel start failed:" line; the held record is
// then the (empty or partly filled) decoded record, which Validate() rejects.
void Init();

// Called with the new redis section, under the write lock and before the
// copy, when a change alters it; its outcome is logged ("redis config upgrade
// failed:%v" / "redis config upgrade success"). Installed by main before
// Init; without one a changed section is only copied.
using RedisChangeHook = std::function<base::Error(const EntityRedis&)>;
void SetRedisChangeHook(RedisChangeHook hook);

// Absent when the held record carries every section the service reads
// (log, mysql, redis, kafka, alilog, brand); otherwise an error naming the
// first missing one, e.g. "config section redis is missing".
base::Error Validate();

// Copies of single sections of the held record, taken under the read lock.
// A caller may change its copy freely. An absent section yields an empty
// section (and one warning line per section and process).
EntityLog GetLog();
EntityMysql GetMysql();
EntityRedis GetRedis();
KafkaConfig GetKafka();
EntityAliLog GetAlilog();
EntityBrand GetBrand();

}  // namespace config
