/*
 * Keeps protobuf file descriptors and message type names, and creates messages from them at run
 * time. RegisterFile unpacks a gzip-compressed descriptor, builds it into the descriptor pool and
 * keeps the compressed bytes; RegisterType separately records a name. A message type can be found
 * only after both its name and its file are registered. Registration takes the lock exclusively,
 * while lookups share it.
 */
#include "lib/tarnel/protocol/registry.h"

#include <zlib.h>

#include "platform/base/format.h"

namespace protocol {

Registry& Registry::Global() {
  // Never destroyed: descriptors and prototypes handed out must outlive every
  // static destructor that might still look at a message.
  static Registry* const registry = new Registry();
  return *registry;
}

Registry::Registry() : factory_(&pool_) {}

bool Registry::RegisterType(std::string_view full_name) {
  base::MutexLock lock(&mu_);
  auto [it, inserted] = types_.emplace(std::string(full_name), true);
  // Only a new name is appended, so TypeNames lists each name once, in order of registration.
  if (inserted) type_order_.push_back(it->first);
  return inserted;
}

base::Error Registry::RegisterFile(std::string_view file_name, std::string_view gz_descriptor) {
  // Unpacking and parsing happen before the lock is taken, so lookups are not held up by them.
  auto raw = GzipDecompress(gz_descriptor);
  if (raw.err) return base::Errorf("proto: file %q: %v", file_name, raw.err);
  google::protobuf::FileDescriptorProto proto;
  if (!proto.ParseFromString(raw.value)) {
    return base::Errorf("proto: file %q: descriptor does not parse", file_name);
  }
  // files_ is keyed by the given name and the pool by the descriptor's own; FindFileByName uses
  // one name for both, so they must agree.
  if (proto.name() != file_name) {
    return base::Errorf("proto: file %q: descriptor names %q", file_name, proto.name());
  }
  base::MutexLock lock(&mu_);
  if (files_.count(std::string(file_name)) != 0) {
    return base::Errorf("proto: file %q is already registered", file_name);
  }
  // The pool returns null for a descriptor it cannot build, for example when an imported file has
  // not been built yet, so imports must be registered first. files_ is filled only after success,
  // so a rejected file is not listed.
  if (pool_.BuildFile(proto) == nullptr) {
    return base::Errorf("proto: file %q: descriptor rejected by the pool", file_name);
  }
  files_.emplace(std::string(file_name), std::string(gz_descriptor));
  return {};
}

const google::protobuf::Descriptor* Registry::FindMessageTypeByName(std::string_view full_name) const {
  base::ReaderLock lock(&mu_);
  std::string name(full_name);
  // Hides types that are in the pool but were never registered by name.
  if (types_.count(name) == 0) return nullptr;
  return pool_.FindMessageTypeByName(name);
}

const google::protobuf::FileDescriptor* Registry::FindFileByName(std::string_view file_name) const {
  base::ReaderLock lock(&mu_);
  std::string name(file_name);
  if (files_.count(name) == 0) return nullptr;
  return pool_.FindFileByName(name);
}

std::string_view Registry::FileDescriptorBytes(std::string_view file_name) const {
  base::ReaderLock lock(&mu_);
  auto it = files_.find(std::string(file_name));
  // The stored text is never changed or removed once registered.
  return it == files_.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<std::string> Registry::TypeNames() const {
  base::ReaderLock lock(&mu_);
  return type_order_;
}

std::unique_ptr<google::protobuf::Message> Registry::NewMessage(std::string_view full_name) const {
  const google::protobuf::Descriptor* d = FindMessageTypeByName(full_name);
  if (d == nullptr) return nullptr;
  // DynamicMessageFactory::GetPrototype is thread-safe.
  return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(d)->New());
}

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With deflateBound bytes of room, a single Z_FINISH call can complete the stream, so no loop is
  // needed.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written, or to nothing on failure.
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

base::Result<std::string> GzipDecompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Error::New("gzip: cannot start inflater");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // Each round yields at most one chunk: 40000 bytes arrive as 16384, 16384 and 7232.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
  }
  inflateEnd(&zs);
  // Only Z_STREAM_END means that the gzip trailer was reached and its checksum and length matched;
  // otherwise the partial output is discarded.
  if (rc != Z_STREAM_END) return base::Error::New("gzip: corrupt or truncated data");
  return out;
}

}  // namespace protocol
