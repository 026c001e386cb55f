#include "pkg/kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/client.h"
#include "platform/base/format.h"

namespace kafka {

struct Producer::Probe {
  bool probing = true;
  internal::ProbeState state;
};

namespace {

// The outcome of one synchronous send, filled by the delivery callback on
// whichever sender's thread serves it. Shared with the message's opaque,
// so that a sender that stopped waiting (the stop) leaves it behind safely.
struct Delivery {
  base::Mutex* mu;
  base::CondVar* cv;
  bool done = false;  // guarded by *mu (the producer's mu_, which the analysis cannot tie to it)
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<std::shared_ptr<Delivery>> holder(static_cast<std::shared_ptr<Delivery>*>(m->_private));
  if (holder == nullptr) return;
  Delivery& d = **holder;
  base::MutexLock l(d.mu);
  d.err = m->err;
  d.done = true;
  d.cv->SignalAll();
}

}  // namespace

void Producer::OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque) {
  auto* probe = static_cast<Probe*>(opaque);
  if (probe->probing) {
    probe->state.Note(static_cast<rd_kafka_resp_err_t>(err), reason);
    return;
  }
  // A failed send is reported by its delivery; connection trouble alone is
  // only of interest when debugging.
  logs::Debugf("kafka producer: %s", reason);
}

base::Result<std::unique_ptr<Producer>> GetKafkaProducer(const std::vector<std::string>& brokers,
                                                         const ProducerOptions& options) {
  internal::ClientConf conf;
  for (const auto& [k, v] : internal::ProducerSettings()) conf.Set(k, v);
  for (const auto& [k, v] : options.client_settings) conf.Set(k, v);
  if (base::Error err = conf.TakeError()) return base::Errorf("kafka producer config invalidate. err: %s", err.text());

  auto [bootstrap, berr] = internal::BootstrapList(brokers);
  if (berr) return base::Errorf("kafak producer create fail. err: %s", berr.text());
  conf.Set("bootstrap.servers", bootstrap);
  if (base::Error err = conf.TakeError()) return base::Errorf("kafak producer create fail. err: %s", err.text());

  std::unique_ptr<Producer> p(new Producer());
  p->probe_ = std::make_unique<Producer::Probe>();
  // Delivery reports reach the sender, which waits for its own.
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &OnDelivery);
  rd_kafka_conf_set_error_cb(conf.get(), &Producer::OnError);
  rd_kafka_conf_set_log_cb(conf.get(), &internal::LogToDebug);
  rd_kafka_conf_set_opaque(conf.get(), p->probe_.get());
  char errstr[512];
  p->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (p->rk_ == nullptr) return base::Errorf("kafak producer create fail. err: %s", errstr);
  conf.Release();

  // The client connects lazily: a producer counts as created once a broker
  // has answered it.
  if (base::Error err = internal::ProbeBrokers(p->rk_, p->probe_->state, options.connect_timeout, options.stop)) {
    return base::Errorf("kafak producer create fail. err: %s", err.text());
  }
  p->probe_->probing = false;
  return p;
}

Producer::~Producer() {
  if (rk_ == nullptr) return;
  // A message whose sender stopped waiting (the stop) may still be queued:
  // purge it and serve its report, which frees the holder it carries.
  rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_flush(rk_, 1000);
  rd_kafka_destroy(rk_);
}

base::Error Producer::Send(const std::string& topic, std::string_view text, const std::stop_token& stop) {
  auto d = std::make_shared<Delivery>(Delivery{&mu_, &cv_});
  auto* holder = new std::shared_ptr<Delivery>(d);
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_VALUE(const_cast<char*>(text.data()), text.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    delete holder;
    return base::Error::New(rd_kafka_err2str(err));
  }
  // Delivery callbacks run inside poll: one waiting sender at a time polls
  // for all, the rest wait for theirs or to take its place. message.timeout.ms
  // bounds every wait; the stop ends it sooner.
  base::MutexLock l(&mu_);
  while (!d->done) {
    if (stop.stop_requested()) return base::Error::New("delivery not awaited: cut short by the stop");
    if (polling_) {
      cv_.Wait(&mu_, stop, [&]() REQUIRES(mu_) { return d->done || !polling_; });
      continue;
    }
    polling_ = true;
    l.Unlock();
    rd_kafka_poll(rk_, 100);
    l.Lock();
    polling_ = false;
    cv_.SignalAll();
  }
  if (d->err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Error::New(rd_kafka_err2str(d->err));
  return {};
}

}  // namespace kafka
