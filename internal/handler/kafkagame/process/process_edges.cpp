/*
 * Connects the handlers' interfaces to the real services: the models operations, Kafka, the log
 * service and the configuration. The adapters hold no state and pass arguments and results
 * straight on, so an error from below reaches the handler unchanged. ProcessEdges builds one set
 * of them and hands out the same reference on each call.
 */
#include "internal/handler/kafkagame/process/process_edges.h"

#include <utility>

#include "config/config.h"
#include "internal/models/models.h"
#include "pkg/ali/ali.h"
#include "pkg/kafka/send.h"

namespace kafkagame::process {
namespace {

class ModelsStore final : public ClubStore {
 public:
  base::Result<int64_t> CreateAuthor(const Event& data) override { return models::CreateAuthor(data); }
  base::Result<bool> HasAuthor(const Event& data) override { return models::HasAuthor(data); }
  base::Result<int64_t> ConfirmUseCard(const std::string& uuid) override { return models::ConfirmUseCard(uuid); }
  base::Result<int64_t> RefundCard(const std::string& uuid) override { return models::RefundCard(uuid); }
  base::Result<PreauthRecord> GetOnePreauth(const std::string& uuid) override { return models::GetOnePreauth(uuid); }
  base::Result<int64_t> InsterDissolveReason(const models::GameDissolveReason& reason) override {
    // This and IsStored are methods of the record itself; the other operations are free functions
    // of models.
    return reason.InsterDissolveReason();
  }
  base::Result<bool> IsStored(const models::GameDissolveReason& reason) override { return reason.IsStored(); }
  base::Result<models::ClubMember> GetClubMemberInfo(uint32_t clubid, uint32_t gameuserid) override {
    return models::GetClubMemberInfo(clubid, gameuserid);
  }
  base::Result<std::tuple<int64_t, int64_t, std::string>> GetManageID(uint32_t clubid) override {
    return models::GetManageID(clubid);
  }
};

class KafkaNotices final : public NoticeSender {
 public:
  base::Error SendMessage(const std::string& topic, const std::string& text) override {
    return kafka::SendMessage(topic, text);
  }
};

class AliLogService final : public LogSender {
 public:
  bool SendLog(const std::string& logstore, const std::string& source, const PreauthRecord& record,
               std::function<void(bool)> done) override {
    // done was taken by value, so it can be moved on; it must not be used here afterwards.
    return ali::SendLog(logstore, source, record, std::move(done));
  }
};

class ConfigSettings final : public HandlerSettings {
 public:
  int64_t BrandID() override { return config::GetBrand().ID; }
  std::string NoticeTopic() override { return config::GetKafka().TopicMsg; }
};

}  // namespace

const Edges& ProcessEdges() {
  // A local static is initialised once, even when several threads make the first call together.
  // Only the pointer is static, so no destructor runs at exit and the reference stays valid until
  // the process ends.
  static const Edges* const edges = [] {
    auto* e = new Edges();
    e->db = new ModelsStore();
    e->notices = new KafkaNotices();
    e->log_service = new AliLogService();
    e->settings = new ConfigSettings();
    return e;
  }();
  return *edges;
}

}  // namespace kafkagame::process
