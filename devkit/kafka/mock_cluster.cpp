#include "devkit/kafka/mock_cluster.h"

#include <dlfcn.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/base/format.h"

// The test cluster's brokers send each response as soon as it is written,
// as Kafka brokers do: they turn Nagle's algorithm off on every connection
// they accept. The client library's mock brokers leave it on, so with two
// requests of one client in flight (two lanes' notices, say) the second
// response waited for the client's delayed acknowledgement of the first,
// 40 ms, whenever the client had nothing more to send. Every connection this
// process accepts gets TCP_NODELAY; on a socket other than TCP the call
// fails and changes nothing.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  const int conn = next(fd, addr, len);
  if (conn >= 0) {
    const int on = 1;
    (void)setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return conn;
}

namespace devkit::kafka {

namespace {
// The handle the mock cluster is attached to only does book-keeping; its own
// complaints (no bootstrap servers) are of no interest.
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}
}  // namespace

base::Result<std::unique_ptr<MockCluster>> MockCluster::Start(int brokers) {
  if (brokers < 1) return base::Errorf("mock cluster needs at least one broker, got %d", brokers);
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  // rd_kafka_new takes over conf only when it succeeds, so this failure branch destroys conf,
  // while the next one destroys just the handle.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("mock cluster: %s", errstr);
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (mc == nullptr) {
    rd_kafka_destroy(rk);
    return base::Errorf("mock cluster: cannot start %d brokers", brokers);
  }
  // The constructor is private, which rules out std::make_unique. Until the assignments below
  // nothing owns the two handles, so the branches above clean up by hand.
  std::unique_ptr<MockCluster> c(new MockCluster());
  c->rk_ = rk;
  c->cluster_ = mc;
  // Copied into a string of our own, so Bootstrap() need not call librdkafka again.
  c->bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc);
  return c;
}

MockCluster::~MockCluster() {
  // The cluster is attached to rk_, so it must go before the handle does.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (rk_ != nullptr) rd_kafka_destroy(rk_);
}

base::Error MockCluster::CreateTopic(const std::string& topic, int partitions) {
  if (topic.empty()) return base::Error::New("mock cluster: empty topic name");
  if (partitions < 1) return base::Errorf("mock cluster: topic %s needs at least one partition", topic);
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("mock cluster: create topic %s: %s", topic, rd_kafka_err2str(err));
  }
  return {};
}

void MockCluster::RejectTopic(const std::string& topic) {
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
}

base::Error MockCluster::SetBrokerDown(int id) {
  // The id is passed on unchecked; librdkafka's answer decides the result.
  rd_kafka_resp_err_t err = rd_kafka_mock_broker_set_down(cluster_, id);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("mock broker %d down: %s", id, rd_kafka_err2str(err));
  return {};
}

base::Error MockCluster::SetBrokerUp(int id) {
  rd_kafka_resp_err_t err = rd_kafka_mock_broker_set_up(cluster_, id);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("mock broker %d up: %s", id, rd_kafka_err2str(err));
  return {};
}

}  // namespace devkit::kafka

namespace devkit::kafka {

base::Error MockCluster::SetBrokerRtt(int id, int rtt_ms) {
  rd_kafka_resp_err_t err = rd_kafka_mock_broker_set_rtt(cluster_, id, rtt_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("mock broker %d rtt: %s", id, rd_kafka_err2str(err));
  return {};
}

}  // namespace devkit::kafka

namespace devkit::kafka {

base::Error MockCluster::SetPartitionLeader(const std::string& topic, int32_t partition, int id) {
  rd_kafka_resp_err_t err = rd_kafka_mock_partition_set_leader(cluster_, topic.c_str(), partition, id);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("mock leader of %s[%d]: %s", topic, partition, rd_kafka_err2str(err));
  }
  return {};
}

base::Error MockCluster::SetGroupCoordinator(const std::string& group, int id) {
  rd_kafka_resp_err_t err = rd_kafka_mock_coordinator_set(cluster_, "group", group.c_str(), id);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("mock coordinator of %s: %s", group, rd_kafka_err2str(err));
  }
  return {};
}

}  // namespace devkit::kafka
