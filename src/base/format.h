// Go-style formatting: Sprintf, Errorf and friends implement Go's fmt verbs with Go's exact
// output, so that the system's documented texts, written in Go's notation, are copied into
// the code verbatim.
//
// Verbs: %v %+v %s %q %+q %d %x %X %o %b %c %U %t %e %E %f %F %g %G %w %T %%, with flags
// '-' '+' ' ' '0' '#' (for %x and %q), widths and precisions (%8.3f, %-10s, %05d, %.3s).
// Arguments: bool, every integer type, float and double, strings, Error (nil prints
// "<nil>"), any type with `std::string String() const` (Duration, Time, Rat...),
// std::optional<T> (empty prints "<nil>"), std::vector<T> (%v prints "[a b c]"), enums (as
// their integer) and nullptr. A wrong verb, a missing or an extra argument print Go's
// "%!d(string=x)", "%!d(MISSING)" and "%!(EXTRA int=1)". Thread-safe (pure).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zelvor::base {

// One type-erased argument of a format call. Built implicitly from the supported types.
class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringer, kList };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(intName<T>()) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(uintName<T>()) {}
  FmtArg(float v) : kind_(Kind::kFloat), f_(v), bits_(32), type_("float32") {}
  FmtArg(double v) : kind_(Kind::kFloat), f_(v), type_("float64") {}
  FmtArg(const char* v) : kind_(v ? Kind::kString : Kind::kNil), s_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(e) {}
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  } &&(!std::same_as<T, Error>)FmtArg(const T& v)
      : kind_(Kind::kStringer), owned_(v.String()), s_(owned_), type_("value") {
  }
  template <class T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg(nullptr)) {}
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::kList), type_("slice") {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
  }

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o);

  Kind kind() const { return kind_; }
  const Error& error() const { return err_; }

 private:
  friend struct Formatter;
  template <class T>
  static constexpr const char* intName() {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else
      return "int";  // C++ int and int64 both stand for Go's int
  }
  template <class T>
  static constexpr const char* uintName() {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else
      return "uint";
  }

  Kind kind_;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string owned_;
  std::string_view s_;
  Error err_;
  std::vector<FmtArg> list_;
  const char* type_ = "";
};

// Go's limit on a width or precision: a number that has grown past it when another digit
// follows is refused, with the rest of the format, rather than padded to.
inline constexpr std::int64_t kMaxFormatWidth = 1000000;

// Formats args by Go's rules. When wrapped is not null, every %w argument that is a non-nil
// Error is appended to it.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Go's fmt.Errorf: the text is formatted as Sprintf would; each %w argument (there may be
// several) becomes a cause that Is() and As() can find.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  std::vector<Error> causes;
  std::string text = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)), &causes);
  return Wrapped(std::move(text), std::move(causes));
}

// Go's fmt.Sprint of one value in its %v form.
template <class T>
std::string ToString(const T& v) {
  return Sprintf("%v", v);
}

}  // namespace zelvor::base
