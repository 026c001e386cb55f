/*
 * Turns JSON text into a Value by listening to nlohmann's parse events. Builder keeps a stack of
 * the containers still open: a start event pushes one, an end event pops it and hands it to its
 * parent, and scalars go straight into the top one. Whatever is finished with the stack empty
 * becomes the root. A callback that returns false stops the parse, and ParseJSON turns that, or an
 * exception, into an error value.
 */
#include "platform/decode/json.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "platform/base/format.h"

namespace decode {
namespace {

// Builds the value from nlohmann's parse events, with a depth limit, so a
// hostile document neither recurses without bound nor throws.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(bool keep_integers) : keep_integers_(keep_integers) {}

  Value root;
  std::string error;

  bool null() override { return Add(Value()); }
  bool boolean(bool v) override { return Add(Value::Bool(v)); }
  // The parser sends negative integers here and the others to number_unsigned, so both must obey
  // keep_integers.
  bool number_integer(number_integer_t v) override {
    return Add(keep_integers_ ? Value::Int(v) : Value::Double(static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Add(keep_integers_ ? Value::Uint(v) : Value::Double(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Add(Value::Double(v)); }
  bool string(string_t& v) override { return Add(Value::String(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return Open(Value::MakeMap()); }
  bool key(string_t& k) override {
    // start_object has pushed a frame before any key event, so the stack is not empty. The key
    // waits there, even while a nested container is read, until its value is added.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::MakeList()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    Value container;
    std::string key;                                // objects: the member being read
    std::unordered_map<std::string, size_t> index;  // objects: member -> entry
  };

  bool Open(Value container) {
    // Tested before the push, so kMaxDepth containers may be open at once and the next one stops
    // the parse.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = base::Sprintf("nesting deeper than %d levels", kMaxDepth);
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }
  bool Close() {
    // The frame is popped before Add runs, so the value lands in the parent container, or in
    // `root` if this was the outermost.
    Value v = std::move(stack_.back().container);
    stack_.pop_back();
    return Add(std::move(v));
  }
  bool Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.container.is_list()) {
      f.container.as_list().push_back(std::move(v));
      return true;
    }
    Value::Map& m = f.container.as_map();
    // The size before the push is the slot a new member will take. For {"a": 1, "b": 2, "a": 3}
    // the second "a" finds slot 0, so the map stays a, b with a = 3. The index avoids a search
    // through the map for each member.
    auto [it, fresh] = f.index.emplace(f.key, m.size());
    if (fresh) {
      m.push_back(MapEntry{Value::String(f.key), std::move(v)});
    } else {
      m[it->second].value = std::move(v);  // last member wins
    }
    return true;
  }

  bool keep_integers_;
  std::vector<Frame> stack_;
};

}  // namespace

base::Result<Value> ParseJSON(std::string_view text, JSONOptions options) {
  Builder b(options.keep_integers);
  try {
    // The last argument is the parser's strict flag, which demands that the input ends after the
    // value.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                        !options.allow_trailing);
    if (!ok) {
      return base::Errorf("json: %s", b.error.empty() ? std::string("invalid document") : b.error);
    }
  } catch (const std::exception& e) {
    return base::Errorf("json: %s", e.what());
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole tree
  // would be copied.
  return std::move(b.root);
}

}  // namespace decode
