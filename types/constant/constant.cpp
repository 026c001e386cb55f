/*
 * Holds club-kind names in a map that is built on first use and filled once by Init.
 */
#include "types/constant/constant.h"

#include <map>
#include <mutex>

namespace constant {

namespace {
std::once_flag g_once;
std::map<int64_t, std::string>& Table() {
  static std::map<int64_t, std::string> table;
  return table;
}
}  // namespace

void Init() {
  std::call_once(g_once, [] {
    Table()[0] = "亲友圈";
    Table()[1] = "竞技场";
  });
}

const std::string& ClubKindName(int64_t kind) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string empty;
  auto it = Table().find(kind);
  return it == Table().end() ? empty : it->second;
}

}  // namespace constant
