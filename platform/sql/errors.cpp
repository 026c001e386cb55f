// The one table of MySQL error numbers with a failure class of their own
// (sql.h explains the classes); the pool classifies by it and a connection
// decides by it whether it can be used again.
#include <errmsg.h>
#include <mysqld_error.h>

#include "platform/sql/internal/conn.h"
#include "platform/sql/sql.h"

namespace sql {
namespace {

struct ErrorClass {
  int code;
  base::FailureClass failure_class;
};

using FC = base::FailureClass;

// Every other number is kPermanent. A kConnection error also leaves the
// connection unusable: it is dropped and its server session ended.
constexpr ErrorClass kErrorTable[] = {
    {CR_CONNECTION_ERROR, FC::kConnection},      // 2002: no socket connection
    {CR_CONN_HOST_ERROR, FC::kConnection},       // 2003: host unreachable
    {CR_UNKNOWN_HOST, FC::kConnection},          // 2005: name not resolved
    {CR_SERVER_GONE_ERROR, FC::kConnection},     // 2006: nothing was sent
    {CR_SERVER_LOST, FC::kConnection},           // 2013: lost while waiting for the answer
    {CR_COMMANDS_OUT_OF_SYNC, FC::kConnection},  // 2014: the protocol state is lost
    {CR_MALFORMED_PACKET, FC::kConnection},      // 2027: an answer cut or garbled
    {CR_SERVER_LOST_EXTENDED, FC::kConnection},  // 2055
    // A cached statement whose result now has another number of columns (the
    // table changed under it): the library refuses the result, which stays
    // unread on the connection.
    {CR_NEW_STMT_METADATA, FC::kConnection},  // 2057
    {CR_ERR_NET_READ, FC::kConnection},       // 5013
    {CR_ERR_NET_WRITE, FC::kConnection},      // 5014
    {ER_SERVER_SHUTDOWN, FC::kConnection},    // 1053
    {ER_CONNECTION_KILLED, FC::kConnection},  // 1927
    {ER_LOCK_WAIT_TIMEOUT, FC::kTransient},   // 1205
    {ER_LOCK_DEADLOCK, FC::kTransient},       // 1213
};

}  // namespace

base::FailureClass ClassifyFailure(int code) {
  for (const ErrorClass& e : kErrorTable) {
    if (e.code == code) return e.failure_class;
  }
  return FC::kPermanent;
}

namespace internal {
bool BreaksConnection(int code) { return ClassifyFailure(code) == FC::kConnection; }
}  // namespace internal

}  // namespace sql
