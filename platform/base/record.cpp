#include "platform/base/record.h"

namespace base {

std::string_view TagValue(std::string_view tag, std::string_view key, bool* present) {
  if (present) *present = false;
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t name_start = i;
    while (i < tag.size() && tag[i] != ':' && tag[i] != ' ' && tag[i] != '"') ++i;
    if (i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return {};
    std::string_view name = tag.substr(name_start, i - name_start);
    i += 2;
    size_t value_start = i;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) return {};
    std::string_view value = tag.substr(value_start, i - value_start);
    ++i;
    if (name == key) {
      if (present) *present = true;
      return value.substr(0, value.find(','));
    }
  }
  return {};
}

}  // namespace base
