#include "pkg/pb/user.h"

#include <memory>
#include <mutex>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "lib/tarnel/protocol/registry.h"
#include "platform/base/format.h"
#include "platform/base/stdlog.h"

namespace pb {
namespace {

namespace gpb = google::protobuf;
using FD = gpb::FieldDescriptorProto;

std::string BuildFileDescriptor() {
  gpb::FileDescriptorProto file;
  file.set_name("user.proto");
  file.set_package("pb");
  gpb::DescriptorProto* user = file.add_message_type();
  user->set_name("User");
  const struct {
    const char* name;
    FD::Type type;
  } fields[] = {{"ID", FD::TYPE_UINT32},       {"AppID", FD::TYPE_INT32},  {"Region", FD::TYPE_STRING},
                {"ChannelID", FD::TYPE_INT32}, {"HallID", FD::TYPE_INT32}, {"Token", FD::TYPE_STRING},
                {"Version", FD::TYPE_STRING}};
  int number = 1;
  for (const auto& f : fields) {
    FD* fd = user->add_field();
    fd->set_name(f.name);
    fd->set_number(number++);
    fd->set_label(FD::LABEL_OPTIONAL);
    fd->set_type(f.type);
    fd->set_json_name(f.name);
  }
  file.set_syntax("proto3");
  return file.SerializeAsString();
}

// Calls Init itself, so operations work even before start-up code has done so. The result may be
// null, and callers check for that.
std::unique_ptr<gpb::Message> NewRuntime() {
  Init();
  return protocol::Registry::Global().NewMessage(User::kFullName);
}

// The runtime message with the same content as u.
std::unique_ptr<gpb::Message> ToRuntime(const User& u) {
  std::unique_ptr<gpb::Message> m = NewRuntime();
  if (m == nullptr) return nullptr;
  const gpb::Descriptor* d = m->GetDescriptor();
  const gpb::Reflection* r = m->GetReflection();
  r->SetUInt32(m.get(), d->FindFieldByNumber(1), u.ID);
  r->SetInt32(m.get(), d->FindFieldByNumber(2), u.AppID);
  r->SetString(m.get(), d->FindFieldByNumber(3), u.Region);
  r->SetInt32(m.get(), d->FindFieldByNumber(4), u.ChannelID);
  r->SetInt32(m.get(), d->FindFieldByNumber(5), u.HallID);
  r->SetString(m.get(), d->FindFieldByNumber(6), u.Token);
  r->SetString(m.get(), d->FindFieldByNumber(7), u.Version);
  if (!u.unknown_fields.empty()) {
    r->MutableUnknownFields(m.get())->ParseFromArray(u.unknown_fields.data(),
                                                     static_cast<int>(u.unknown_fields.size()));
  }
  return m;
}

User FromRuntime(const gpb::Message& m) {
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::Reflection* r = m.GetReflection();
  User u;
  u.ID = r->GetUInt32(m, d->FindFieldByNumber(1));
  u.AppID = r->GetInt32(m, d->FindFieldByNumber(2));
  u.Region = r->GetString(m, d->FindFieldByNumber(3));
  u.ChannelID = r->GetInt32(m, d->FindFieldByNumber(4));
  u.HallID = r->GetInt32(m, d->FindFieldByNumber(5));
  u.Token = r->GetString(m, d->FindFieldByNumber(6));
  u.Version = r->GetString(m, d->FindFieldByNumber(7));
  // The reverse of the parse in ToRuntime; with nothing unknown, the new User's text simply stays
  // empty.
  const gpb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  if (!unknown.empty()) unknown.SerializeToString(&u.unknown_fields);
  return u;
}

base::Error NotRegistered() { return base::Error::New("proto: pb.User is not registered"); }

}  // namespace

std::string_view FileDescriptorUser() {
  // Built on the first call and deliberately never freed, so the returned view stays valid even
  // while the process is shutting down.
  static const std::string* const gz = new std::string(protocol::GzipCompress(BuildFileDescriptor()));
  return *gz;
}

void Init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished. A failed file
  // registration is only printed; the call still counts as done and is not repeated.
  std::call_once(once, [] {
    protocol::Registry& reg = protocol::Registry::Global();
    reg.RegisterType(User::kFullName);
    if (base::Error err = reg.RegisterFile("user.proto", FileDescriptorUser())) base::stdlog::Printf("%v", err);
  });
}

std::string User::String() const {
  std::unique_ptr<gpb::Message> m = ToRuntime(*this);
  return m == nullptr ? std::string() : m->ShortDebugString();
}

// The path {0} selects the first message of the file, which is User.
std::pair<std::string_view, std::vector<int>> User::Descriptor() { return {FileDescriptorUser(), {0}}; }

// Fields at zero or empty are left out, as proto3 prescribes. With ID 5 and Region "eu" the bytes
// added are 08 05 1A 02 65 75: each tag is number × 8 + wire type, so 1 × 8 + 0 = 08 and 3 × 8 + 2
// = 1A.
base::Error User::AppendMarshal(std::string* b, bool deterministic) const {
  std::unique_ptr<gpb::Message> m = ToRuntime(*this);
  if (m == nullptr) return NotRegistered();
  gpb::io::StringOutputStream stream(b);  // appends to *b
  // Declared after the string stream so that it is destroyed first: its destructor hands back
  // unused buffer space, which gives *b its exact length.
  gpb::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(deterministic);
  if (!m->SerializePartialToCodedStream(&out)) return base::Error::New("proto: pb.User: encoding failed");
  return {};
}

base::Result<std::string> User::Marshal() const {
  std::string out;
  if (base::Error err = AppendMarshal(&out, false)) return err;
  return out;
}

// Merges over the current content: a User with ID 5 and Region "eu" that reads 08 09 ends with ID
// 9 and Region "eu". Call Reset first to decode from scratch. Parsing works on a copy, so a
// failure leaves this User untouched.
base::Error User::Unmarshal(std::string_view data) {
  std::unique_ptr<gpb::Message> m = ToRuntime(*this);
  if (m == nullptr) return NotRegistered();
  if (!m->MergeFromString(std::string(data))) return base::Error::New("proto: pb.User: cannot parse input");
  *this = FromRuntime(*m);
  return {};
}

// A result of 0 means either that every field is at its default or that the type is not
// registered.
size_t User::Size() const {
  std::unique_ptr<gpb::Message> m = ToRuntime(*this);
  return m == nullptr ? 0 : m->ByteSizeLong();
}

// Zero and empty fields of src do not overwrite: AppID 3 merged with AppID 0 stays 3. Both sides
// are copied first, so merging a User into itself is allowed.
void User::Merge(const User& src) {
  std::unique_ptr<gpb::Message> dst = ToRuntime(*this);
  std::unique_ptr<gpb::Message> from = ToRuntime(src);
  if (dst == nullptr || from == nullptr) return;
  dst->MergeFrom(*from);
  *this = FromRuntime(*dst);
}

void User::DiscardUnknown() {
  std::unique_ptr<gpb::Message> m = ToRuntime(*this);
  if (m == nullptr) return;
  m->DiscardUnknownFields();
  *this = FromRuntime(*m);
}

namespace {
// The text accessors return references, so the null case needs an object that outlives the call;
// this one is shared and never freed.
const std::string& EmptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
}
}  // namespace

uint32_t GetID(const User* m) { return m == nullptr ? 0 : m->ID; }
int32_t GetAppID(const User* m) { return m == nullptr ? 0 : m->AppID; }
// For a non-null User the reference points into *m and must not be used after that User is gone.
const std::string& GetRegion(const User* m) { return m == nullptr ? EmptyText() : m->Region; }
int32_t GetChannelID(const User* m) { return m == nullptr ? 0 : m->ChannelID; }
int32_t GetHallID(const User* m) { return m == nullptr ? 0 : m->HallID; }
const std::string& GetToken(const User* m) { return m == nullptr ? EmptyText() : m->Token; }
const std::string& GetVersion(const User* m) { return m == nullptr ? EmptyText() : m->Version; }

}  // namespace pb
