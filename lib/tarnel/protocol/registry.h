// The process-wide registry of Protocol Buffers schema files and message
// types, shared by every package that defines messages (protocol, pb).
// Message types are recorded by full name ("protocol.FromHall",
// "protocol.ReplyOpData.DataEntry", "pb.User"); a schema file is registered
// with its serialized FileDescriptorProto stored gzip-compressed, and is
// built into one descriptor pool, after which its types are found by name and
// can be instantiated as runtime (dynamic) messages.
// Registration happens at start-up; lookups may come from any thread at any
// time. All operations are thread-safe; the registry lives until the process
// ends and every descriptor pointer it returns stays valid as long.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace protocol {

class Registry {
 public:
  // The one registry of the process.
  static Registry& Global();

  // Records a message type under its full name. Returns false (and changes
  // nothing) when the name is already recorded.
  bool RegisterType(std::string_view full_name);

  // Registers a schema file from its gzip-compressed serialized
  // FileDescriptorProto and builds it into the pool. Fails when the bytes do
  // not inflate or parse, the file is already registered, or the pool rejects
  // it.
  base::Error RegisterFile(std::string_view file_name, std::string_view gz_descriptor);

  // The descriptor of a recorded type whose file is built; null otherwise.
  const google::protobuf::Descriptor* FindMessageTypeByName(std::string_view full_name) const;
  // A registered file; null if unknown.
  const google::protobuf::FileDescriptor* FindFileByName(std::string_view file_name) const;
  // The gzip-compressed descriptor a file was registered with; empty if unknown.
  std::string_view FileDescriptorBytes(std::string_view file_name) const;
  // Full names of the recorded types, in the order they were recorded.
  std::vector<std::string> TypeNames() const;

  // A new empty runtime message of a registered type; null if the type is
  // unknown.
  std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name) const;

 private:
  Registry();

  mutable base::SharedMutex mu_;
  google::protobuf::DescriptorPool pool_ GUARDED_BY(mu_);
  mutable google::protobuf::DynamicMessageFactory factory_;  // thread-safe itself
  std::vector<std::string> type_order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, bool> types_ GUARDED_BY(mu_);
  // Files by name, with the compressed descriptor bytes they came with.
  std::unordered_map<std::string, std::string> files_ GUARDED_BY(mu_);
};

// gzip (RFC 1952) helpers for descriptor bytes.
std::string GzipCompress(std::string_view data);
base::Result<std::string> GzipDecompress(std::string_view data);

}  // namespace protocol
