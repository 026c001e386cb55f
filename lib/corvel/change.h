// Change records of the configuration-center client: what a fetch of one
// namespace changed, key by key. Plain values, safe to copy between threads.
#pragma once

#include <map>
#include <string>

namespace corvel {

// Kind of change of one key. Values other than the three listed print as
// "UNKNOW".
enum class ChangeType : int { ADD = 0, MODIFY = 1, DELETE = 2 };

// "ADD", "MODIFY", "DELETE", else "UNKNOW".
std::string String(ChangeType t);

struct Change {
  std::string OldValue;  // empty for ADD
  std::string NewValue;  // empty for DELETE
  corvel::ChangeType ChangeType = corvel::ChangeType::ADD;
};

struct ChangeEvent {
  std::string Namespace;                  // namespace name as the service returned it
  std::map<std::string, Change> Changes;  // one entry per changed key
};

}  // namespace corvel
