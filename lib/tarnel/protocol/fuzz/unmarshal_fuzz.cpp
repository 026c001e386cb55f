// libFuzzer target: the first byte picks one of the seventeen messages, the
// rest is decoded into it. Decoding must never crash or read outside the
// input; whatever decodes must encode to Size() bytes and decode again to an
// equal message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/tarnel/protocol/rpcdata.h"

namespace {

template <class M>
void Check(std::string_view data) {
  M m;
  if (m.Unmarshal(data)) return;
  auto enc = m.Marshal();
  if (enc.err || enc.value.size() != m.Size()) std::abort();
  M again;
  if (again.Unmarshal(enc.value) || !(again == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)protocol::skipRpcdata(in);
  switch (data[0] % 17) {
    case 0: Check<protocol::FromHall>(in); break;
    case 1: Check<protocol::ToHall>(in); break;
    case 2: Check<protocol::ToHallReply>(in); break;
    case 3: Check<protocol::ReplyCommon>(in); break;
    case 4: Check<protocol::ArgSmsCaptcha>(in); break;
    case 5: Check<protocol::ArgKafka>(in); break;
    case 6: Check<protocol::ArgPromotionUpdateData>(in); break;
    case 7: Check<protocol::ArgSLS>(in); break;
    case 8: Check<protocol::ArgWhereUser>(in); break;
    case 9: Check<protocol::ReplyWhereUser>(in); break;
    case 10: Check<protocol::ArgCmdMsg>(in); break;
    case 11: Check<protocol::ArgAddUserRelation>(in); break;
    case 12: Check<protocol::ArgGetProp>(in); break;
    case 13: Check<protocol::ReplyGetProp>(in); break;
    case 14: Check<protocol::ArgOpData>(in); break;
    case 15: Check<protocol::ReplyOpData>(in); break;
    case 16: Check<protocol::DataValue>(in); break;
  }
  return 0;
}
