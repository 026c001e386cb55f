/*
 * Sends records to one Kafka topic and holds on to each accepted one until it is acknowledged or
 * the producer is destroyed. Send gets the client through GetClient, which has MakeClient build it
 * on first use, and Produce queues the record with its Pending pointer attached. The thread in
 * Poll serves the delivery reports: OnDelivery passes them to Delivered, which calls acked or
 * parks the record in resend_, from where Poll produces it again. mu_ guards what Send, Flush and
 * that thread share, and changed_ wakes both Flush and senders waiting for a client.
 */
#include "pkg/kafka/deadletter.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/client.h"
#include "platform/base/format.h"

namespace kafka {

// Has one owner at a time: Send until Produce succeeds, then the client until the delivery report,
// or resend_ between attempts.
struct DeadLetterProducer::Pending {
  DeadLetter letter;
  std::function<void()> acked;
  // Counts failed deliveries and refused resends alike; ResendBackoff turns it into the next wait.
  int failures = 0;
};

struct DeadLetterProducer::Client {
  DeadLetterProducer* owner = nullptr;
  rd_kafka_t* rk = nullptr;
  // True while MakeClient probes the brokers, when errors are collected in state, and again during
  // destruction, when delivery reports only free their record.
  bool probing = true;
  internal::ProbeState state;
  ~Client() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

DeadLetterProducer::DeadLetterProducer(std::string topic, BrokersSource brokers, ProducerOptions options)
    : topic_(std::move(topic)), brokers_(std::move(brokers)), options_(std::move(options)) {}

DeadLetterProducer::~DeadLetterProducer() {
  // The thread uses the client and resend_, so it must end before either is torn down. It is not
  // joinable if no client was ever made.
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
  std::unique_ptr<Client> client;
  {
    base::MutexLock l(&mu_);
    client = std::move(client_);
  }
  if (client != nullptr) {
    // What is still queued is dropped with the client; its callers were
    // never told it was acknowledged.
    rd_kafka_purge(client->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    client->probing = true;  // reports of the purge are not sent again
    // Served until the purged reports are in, so that each frees its record.
    rd_kafka_flush(client->rk, 1000);
  }
  // These records are in no client queue, so no purged report would free them. The thread is gone
  // by now, hence no lock.
  for (auto& [due, p] : resend_) delete p;
}

// One failure gives 1000 ms and five give 16000; six reach 32000 in the loop and are cut to 30000.
// The loop ends once 30 s is passed, so a large count cannot overflow.
std::chrono::milliseconds DeadLetterProducer::ResendBackoff(int failures) {
  auto d = std::chrono::milliseconds(1000);
  for (int i = 1; i < failures && d < std::chrono::seconds(30); ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(30));
}

void DeadLetterProducer::OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque) {
  (void)rk;
  auto* c = static_cast<Client*>(opaque);
  if (c->probing) {
    c->state.Note(static_cast<rd_kafka_resp_err_t>(err), reason);
    return;
  }
  // The client retries by itself; a delivery that fails for good is
  // reported by its delivery report.
  logs::Debugf("kafka dead-letter producer: %s", reason);
}

void DeadLetterProducer::OnDelivery(rd_kafka_s*, const rd_kafka_message_s* m, void* opaque) {
  auto* c = static_cast<Client*>(opaque);
  auto* p = static_cast<Pending*>(m->_private);
  if (p == nullptr || c->probing) {
    delete p;
    return;
  }
  c->owner->Delivered(p, m->err);
}

void DeadLetterProducer::Delivered(Pending* p, int err) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Runs without mu_, so the callback may call Send. It comes before the count drops, so when
    // Flush returns 0 every callback has already returned.
    if (p->acked) p->acked();
    delete p;
    base::MutexLock l(&mu_);
    --outstanding_;
    changed_.SignalAll();
    return;
  }
  // outstanding_ stays as it is: a record waiting to be resent still counts as unacknowledged for
  // Flush.
  ++p->failures;
  const auto backoff = ResendBackoff(p->failures);
  logs::Errorf("kafka dead letter to %s not delivered (attempt %d): %s; sent again in %d ms", topic_, p->failures,
               rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)), backoff.count());
  base::MutexLock l(&mu_);
  resend_.emplace_back(std::chrono::steady_clock::now() + backoff, p);
}

base::Result<std::unique_ptr<DeadLetterProducer::Client>> DeadLetterProducer::MakeClient() {
  internal::ClientConf conf;
  conf.Set("security.protocol", "plaintext");
  // Acknowledged by every in-sync replica, and idempotent: a send the
  // client retries after a lost answer is stored once.
  conf.Set("enable.idempotence", "true");
  conf.Set("acks", "all");
  // No delivery time-out: while the topic's broker is away the record
  // waits in the client, and the event's finish with it.
  conf.Set("message.timeout.ms", "0");
  conf.Set("linger.ms", "5");
  // Room for the largest event the consumer takes, with its headers.
  conf.Set("message.max.bytes", "2000000");
  // Applied after the defaults above, so a caller's setting replaces them; bootstrap.servers is
  // set later and comes from brokers_.
  for (const auto& [k, v] : options_.client_settings) conf.Set(k, v);
  if (base::Error e = conf.TakeError()) {
    return base::Errorf("kafka dead-letter producer config invalidate. err: %s", e.text());
  }
  auto [bootstrap, berr] = internal::BootstrapList(brokers_());
  if (berr) return base::Errorf("kafka dead-letter producer create fail. err: %s", berr.text());
  conf.Set("bootstrap.servers", bootstrap);
  if (base::Error e = conf.TakeError()) {
    return base::Errorf("kafka dead-letter producer create fail. err: %s", e.text());
  }
  auto c = std::make_unique<Client>();
  c->owner = this;
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &DeadLetterProducer::OnDelivery);
  rd_kafka_conf_set_error_cb(conf.get(), &DeadLetterProducer::OnError);
  rd_kafka_conf_set_log_cb(conf.get(), &internal::LogToDebug);
  // The callbacks get this raw pointer. The Client is on the heap, so its address holds when the
  // unique_ptr moves into client_.
  rd_kafka_conf_set_opaque(conf.get(), c.get());
  char errstr[512];
  c->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (c->rk == nullptr) return base::Errorf("kafka dead-letter producer create fail. err: %s", errstr);
  // rd_kafka_new takes over the configuration only on success, so conf must give it up here and
  // not before.
  conf.Release();
  if (base::Error e = internal::ProbeBrokers(c->rk, c->state, options_.connect_timeout, options_.stop)) {
    return base::Errorf("kafka dead-letter producer create fail. err: %s", e.text());
  }
  c->probing = false;
  return c;
}

DeadLetterProducer::Client* DeadLetterProducer::GetClient(base::Error* err) {
  base::MutexLock l(&mu_);
  if (client_ != nullptr) return client_.get();
  if (creating_) {
    // Deliveries signal changed_ too, so the wait is for the round number to move on. A waiter
    // then shares that round's outcome instead of starting another attempt.
    const uint64_t round = round_;
    if (!changed_.Wait(&mu_, options_.stop, [&]() REQUIRES(mu_) { return round_ != round; })) {
      *err = base::Error::New("kafka dead-letter producer create fail. err: cut short by the stop");
      return nullptr;
    }
    if (client_ != nullptr) return client_.get();
    *err = last_failure_;
    return nullptr;
  }
  // Checked after client_, so an existing client is still handed out once a stop is requested;
  // only a new creation is refused.
  if (options_.stop.stop_requested()) {
    *err = base::Error::New("kafka dead-letter producer create fail. err: cut short by the stop");
    return nullptr;
  }
  creating_ = true;
  // Probing brokers can take as long as the connect timeout; creating_ keeps other senders from
  // starting a second client meanwhile.
  l.Unlock();

  auto [client, cerr] = MakeClient();

  l.Lock();
  creating_ = false;
  ++round_;
  last_failure_ = cerr;
  if (!cerr) {
    client_ = std::move(client);
    // Started with mu_ held: Poll locks it first, so it reads client_ only after this function
    // lets go.
    poller_ = std::jthread([this](std::stop_token stop) { Poll(std::move(stop)); });
  }
  changed_.SignalAll();
  if (cerr) {
    *err = cerr;
    return nullptr;
  }
  return client_.get();
}

base::Error DeadLetterProducer::Produce(Client* c, Pending* p) {
  // Built anew for each attempt, because a successful rd_kafka_producev takes ownership of the
  // headers.
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(p->letter.headers.size());
  for (const auto& [name, value] : p->letter.headers) {
    rd_kafka_header_add(hdrs, name.data(), static_cast<ssize_t>(name.size()), value.data(),
                        static_cast<ssize_t>(value.size()));
  }
  const std::string& value = p->letter.value;
  // A null pointer sends a record without a key, while an empty string still has a non-null
  // pointer and is sent as an empty key.
  const char* key = p->letter.key ? p->letter.key->data() : nullptr;
  const size_t key_len = p->letter.key ? p->letter.key->size() : 0;
  rd_kafka_resp_err_t err = rd_kafka_producev(
      c->rk, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_OPAQUE(p), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(hdrs);  // not taken on failure
    return base::Errorf("kafka dead letter to %s refused: %s", topic_, rd_kafka_err2str(err));
  }
  return {};
}

base::Error DeadLetterProducer::Send(DeadLetter letter, std::function<void()> acked) {
  base::Error err;
  Client* c = GetClient(&err);
  if (c == nullptr) return err.WithClass(base::FailureClass::kConnection);
  auto* p = new Pending{std::move(letter), std::move(acked), 0};
  {
    base::MutexLock l(&mu_);
    // Counted before Produce, since the polling thread may handle the report, and lower the count,
    // before this call goes on.
    ++outstanding_;
  }
  if (base::Error perr = Produce(c, p)) {
    // A refused record gets no delivery report, so it is freed and uncounted here.
    delete p;
    base::MutexLock l(&mu_);
    --outstanding_;
    changed_.SignalAll();
    return perr.WithClass(base::FailureClass::kConnection);
  }
  return {};
}

void DeadLetterProducer::Poll(std::stop_token stop) {
  Client* c;
  {
    base::MutexLock l(&mu_);
    c = client_.get();
  }
  while (!stop.stop_requested()) {
    rd_kafka_poll(c->rk, 100);
    std::vector<Pending*> due;
    {
      base::MutexLock l(&mu_);
      const auto now = std::chrono::steady_clock::now();
      // The whole queue is scanned because it is not ordered by due time: a fifth failure due in
      // 16 s can stand before a first one due in 1 s.
      for (auto it = resend_.begin(); it != resend_.end();) {
        if (it->first <= now) {
          due.push_back(it->second);
          it = resend_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Pending* p : due) {
      if (base::Error err = Produce(c, p)) {
        // A refusal brings no delivery report, so Delivered will not see it and the failure is
        // counted and requeued here.
        ++p->failures;
        const auto backoff = ResendBackoff(p->failures);
        logs::Errorf("%s; sent again in %d ms", err.text(), backoff.count());
        base::MutexLock l(&mu_);
        resend_.emplace_back(std::chrono::steady_clock::now() + backoff, p);
      }
    }
  }
}

int64_t DeadLetterProducer::Flush(std::chrono::milliseconds timeout) {
  base::MutexLock l(&mu_);
  changed_.WaitFor(&mu_, timeout, [&]() REQUIRES(mu_) { return outstanding_ == 0; });
  return outstanding_;
}

}  // namespace kafka
