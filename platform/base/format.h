// Printf-style formatting with the verbs and default text forms the system's
// log and console lines are written in, so format texts can be used exactly
// as they stand: %v (default form), %+v (records with field names), %s, %d,
// %q, %x, %f, %t, %c, %% with the flags - + 0 # and blank, widths and
// precisions ("%-26s", "%04d", "%.2f"). Default forms: maps as
// "map[k:v ...]" in ascending key order, lists as "[a b]", records as
// "{a b}" ("{Name:a ...}" for %+v), a present shared/optional reference to a
// record as "&{...}", an absent one and an absent error as "<nil>".
// A wrong verb or argument count is shown inline ("%!d(string=x)",
// "%!v(MISSING)"), never an exception. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace base {

// The shortest decimal form of `v` that reads back to the same number (as a
// float32 when is32), as %v prints it: plain decimals unless the decimal
// exponent is below -4 or at least 6, then exponent form with a sign and
// two digits or more ("1e+06", "1.5e-07"); "NaN", "+Inf", "-Inf".
std::string ShortestFloat(double v, bool is32 = false);

struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, zero = false, sharp = false, space = false;
  bool plusv = false;  // %+v: records print their field names
  int width = -1;
  int prec = -1;
};

namespace fmt_detail {

using WriteFn = void (*)(std::string& out, const void* value, const FmtSpec& spec);

struct Arg {
  const void* value;
  WriteFn write;
  bool is_string;  // for Sprint's blank rule
};

void WriteString(std::string& out, std::string_view s, const FmtSpec& spec, const char* type_name = "string");
void WriteSigned(std::string& out, int64_t v, const FmtSpec& spec, const char* type_name);
void WriteUnsigned(std::string& out, uint64_t v, const FmtSpec& spec, const char* type_name);
void WriteFloat(std::string& out, double v, const FmtSpec& spec, bool is32);
void WriteBool(std::string& out, bool v, const FmtSpec& spec);
void WriteNil(std::string& out, const FmtSpec& spec);
void WriteError(std::string& out, const Error& e, const FmtSpec& spec);
void WriteDesc(std::string& out, const TypeDesc* t, const void* v, const FmtSpec& spec, int depth);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
void Write(std::string& out, const void* p, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, Error>) {
    WriteError(out, v, spec);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    WriteString(out, v, spec);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) WriteNil(out, spec);
    else WriteString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    WriteNil(out, spec);
  } else if constexpr (std::is_same_v<T, bool>) {
    WriteBool(out, v, spec);
  } else if constexpr (std::is_enum_v<T>) {
    WriteSigned(out, static_cast<int64_t>(v), spec, "int");
  } else if constexpr (HasString<T>) {
    WriteString(out, v.String(), spec);
  } else if constexpr (std::is_pointer_v<T>) {
    using E = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (v == nullptr) {
      WriteNil(out, spec);
    } else if constexpr (Describable<E>) {
      out.push_back('&');
      WriteDesc(out, TypeOf<E>(), v, spec, 1);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(v));
      WriteString(out, buf, spec);
    }
  } else if constexpr (Describable<T>) {
    WriteDesc(out, TypeOf<T>(), &v, spec, 0);
  } else {
    static_assert(sizeof(T) == 0, "value cannot be formatted");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // String literals: format through a pointer to the first character.
    static_assert(sizeof(T) > 0);  // NOLINT(bugprone-sizeof-expression): T must be complete
    return Arg{&v,
               [](std::string& out, const void* p, const FmtSpec& s) {
                 WriteString(out, std::string_view(static_cast<const char*>(p)), s);
               },
               true};
  } else {
    constexpr bool is_string = std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                               std::is_same_v<D, const char*> || std::is_same_v<D, char*>;
    return Arg{&v, &Write<D>, is_string};
  }
}

std::string Format(std::string_view fmt, const Arg* args, size_t n);
std::string Concat(const Arg* args, size_t n, bool line);
// The same, appended to `out` (for callers that build a longer text).
void FormatTo(std::string& out, std::string_view fmt, const Arg* args, size_t n);
void ConcatTo(std::string& out, const Arg* args, size_t n, bool line);
// Writes the whole text; texts written from several threads at once never
// mix (each is written whole before the next begins).
void WriteAll(int fd, std::string_view text);

}  // namespace fmt_detail

// The format filled with the values.
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const fmt_detail::Arg a[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{nullptr, nullptr, false}};
  return fmt_detail::Format(fmt, a, sizeof...(Args));
}

// The values in default form, a blank between two neighbours when neither is a text.
template <class... Args>
std::string Sprint(const Args&... args) {
  const fmt_detail::Arg a[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{nullptr, nullptr, false}};
  return fmt_detail::Concat(a, sizeof...(Args), false);
}

// The values in default form separated by blanks, then a line feed.
template <class... Args>
std::string Sprintln(const Args&... args) {
  const fmt_detail::Arg a[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{nullptr, nullptr, false}};
  return fmt_detail::Concat(a, sizeof...(Args), true);
}

// Standard output, in one write(2) so concurrent lines never interleave.
template <class... Args>
void Printf(std::string_view fmt, const Args&... args) {
  fmt_detail::WriteAll(1, Sprintf(fmt, args...));
}
template <class... Args>
void Println(const Args&... args) {
  fmt_detail::WriteAll(1, Sprintln(args...));
}
inline void WriteStdout(std::string_view text) { fmt_detail::WriteAll(1, text); }

// A present error whose text is the filled format.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return Error::New(Sprintf(fmt, args...));
}

}  // namespace base
