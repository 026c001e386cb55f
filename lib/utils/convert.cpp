/*
 * Text that base::ParseInt rejects becomes 0, hiding the failure.
 */
#include "lib/utils/convert.h"

namespace utils {

int64_t Atoi(std::string_view text) {
  int64_t v = 0;
  return base::ParseInt(text, &v) ? v : 0;
}

}  // namespace utils
