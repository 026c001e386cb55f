// Test helpers for the schema packages: bytes as hex pairs, and reading
// the descriptor set protoc wrote for a schema file of the tree.
#pragma once

#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace protocol::testing {

inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads the one-file descriptor set at `path` into *set; an empty text on
// success, else what went wrong.
inline std::string ReadDescriptorSet(const std::string& path, google::protobuf::FileDescriptorSet* set) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::stringstream raw;
  raw << in.rdbuf();
  if (!set->ParseFromString(raw.str())) return "cannot parse " + path;
  if (set->file_size() != 1) return path + " holds " + std::to_string(set->file_size()) + " files, not 1";
  return "";
}

}  // namespace protocol::testing
