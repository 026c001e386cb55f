/*
 * Gives change kinds their printed names, with a fallback for values outside the enumeration.
 */
#include "lib/corvel/change.h"

namespace corvel {

std::string String(ChangeType t) {
  switch (t) {
    case ChangeType::ADD: return "ADD";
    case ChangeType::MODIFY: return "MODIFY";
    case ChangeType::DELETE: return "DELETE";
  }
  return "UNKNOW";
}

}  // namespace corvel
