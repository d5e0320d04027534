// JSON with Go's encoding/json behaviour over the program's own types.
//
// Records declare their fields once, in one table that both directions read:
//
//   struct OrderResult {
//     std::string order_id;
//     std::optional<double> avg_price;
//     std::vector<std::string> tags;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field("order_id", &OrderResult::order_id),
//         json::Field("avg_price", &OrderResult::avg_price, json::kOmitEmpty),
//         json::Field("tags", &OrderResult::tags, json::kOmitEmpty));
//   };
//
// A record that should not carry JSON in its definition declares the table beside it, in its
// own namespace, as a constexpr function found by argument-dependent lookup:
//
//   constexpr auto JsonFields(json::Tag<Fill>) {
//     return std::make_tuple(json::Field("id", &Fill::id), json::Field("qty", &Fill::qty));
//   }
//
// Field rules are Go's tags: a field is always written unless kOmitEmpty (Go's omitempty:
// omitted when false, 0, "", an empty vector or map, a nullopt optional, a null Value, an
// empty Number or RawMessage; never for records, Time or Rat); kString is Go's ",string"
// (a bool, number or string written inside a JSON string and read back from one). An
// always-written nullopt writes null, like a nil Go pointer.
//
// Member types: bool; integers and enums (as their integer); float (32-bit shortest text)
// and double; std::string; Time (RFC 3339 with nanoseconds); Duration (integer
// nanoseconds); Rat (a JSON string with its DecimalString; read from a string or a number);
// Number; RawMessage; Value; std::optional<T>; std::vector<T>; std::map<std::string, T>
// (keys written sorted by bytes); records with their own tables; and types with Go-style
// hooks: `Result<std::string> MarshalJSON() const` / `Result<void> UnmarshalJSON(
// std::string_view)`, or `std::string MarshalText() const` / `Result<void> UnmarshalText(
// std::string_view)` (written as a JSON string). Any other member type fails to compile.
// An empty vector or map writes [] or {}; a Go nil slice or map, which writes null, is a
// std::optional<std::vector<T>> (or map) holding nullopt. Byte vectors fail to compile
// because Go writes []byte as base64 text.
//
// Decoding follows Go: unknown keys are ignored, keys match exactly and else ignoring ASCII
// case, the last duplicate key wins, missing keys keep the destination's values, null leaves a
// plain member unchanged and resets an optional, vector or map. A malformed document fails
// before anything is decoded, with the byte offset; a wrongly typed value fails with its key
// path ("signals[3].id"). After a failure the destination may be partly updated. Documents
// nest at most kMaxDepth levels. The writer emits Go's bytes: fields in declared order, map
// keys sorted, HTML-safe escapes, Go's float texts, each byte of invalid UTF-8 written as the
// six-character escape \ufffd (a valid U+FFFD, as a decoded document may hold, stays as it is).
//
// No function throws. Everything here is safe to call from any thread; a Value is a plain
// value (concurrent reads are fine, writes need outside locking).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rat.h"
#include "base/time.h"

namespace zelvor::base::json {

class Value;
namespace detail {
class Reader;
class Writer;
}  // namespace detail

// Deepest nesting of arrays and objects a document may have; deeper ones are refused so that
// peer input cannot exhaust the stack.
inline constexpr int kMaxDepth = 512;

// Field options (combine with |).
inline constexpr unsigned kOmitEmpty = 1u << 0;  // Go's omitempty
inline constexpr unsigned kString = 1u << 1;     // Go's ",string"

// One entry of a record's field table; build it with Field().
template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldSpec<C, M>{key, member, flags};
}

// The argument type of an out-of-line table function: constexpr auto JsonFields(Tag<T>).
template <class T>
struct Tag {};

// A JSON number kept as its text (Go's json.Number): decoded without loss and written back
// byte for byte. An empty Number is written as 0, as Go does.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  std::string String() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }
  // Go's Number.Float64 (strconv.ParseFloat) and Number.Int64 (strconv.ParseInt: "1.0" and
  // "1e3" are errors).
  Result<double> Float64() const;
  Result<std::int64_t> Int64() const;
  // The exact value of the text.
  Result<Rat> ToRat() const;

  bool operator==(const Number&) const = default;

 private:
  std::string text_;
};

// A member's raw JSON text (Go's json.RawMessage). Decoding keeps the bytes verbatim; encoding
// validates them and writes them as Go does (compacted, HTML-escaped; empty writes null).
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }

  bool operator==(const RawMessage&) const = default;

 private:
  std::string text_;
};

// A JSON document tree for arbitrary documents (venue answers) and hand-built request bodies.
// Numbers keep their text, objects keep their keys in insertion (document) order; a duplicate
// key in a parsed document keeps its first position and its last value. Accessors never throw:
// they return null pointers, std::nullopt or errors.
class Value {
 public:
  enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  // The constructors defined here in the header follow Member's definition below: clang
  // instantiates the members' vector<Member> where a constructor body stands.
  Value() = default;      // null
  Value(std::nullptr_t);  // NOLINT: implicit builders read naturally in Set/Push
  Value(bool v);          // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v);  // NOLINT
  // A number in Go's float text; NaN and infinities make Dump fail as Go's Marshal does.
  Value(double v);  // NOLINT
  Value(float v);   // NOLINT: 32-bit shortest text
  Value(Number n);  // NOLINT: the text is checked when dumped
  // A number with r's DecimalString; a value without a finite decimal expansion (1/3) makes
  // Dump fail rather than write a rounded number.
  Value(const Rat& r);        // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT: else a literal would become a bool
  static Value Object();
  static Value Array();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // The member's value, or null when this is not an object or has no such key (exact match).
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  // The element, or null when this is not an array or i is out of range.
  const Value* At(std::size_t i) const;
  Value* At(std::size_t i);
  // Elements of an array or members of an object; 0 for anything else.
  std::size_t Size() const;
  // An object's keys in order; empty for anything else.
  std::vector<std::string> Keys() const;
  std::span<const Value> Items() const { return items_; }
  std::span<const Member> Members() const;

  // Sets key (replacing its value in place when present, else appending) and returns *this.
  // A null becomes an object first; any other non-object is replaced by an empty object.
  Value& Set(std::string key, Value v);
  // Appends an element and returns *this. A null becomes an array first; any other
  // non-array is replaced by an empty array.
  Value& Push(Value v);
  // Removes key; false when absent.
  bool Erase(std::string_view key);

  // Typed reads; an error names the kind found. AsInt64/AsUint64 accept integer texts only
  // (Go's Number.Int64); AsDouble is Go's Number.Float64. AsRat reads a number, or a string
  // holding one (venues send prices both ways).
  Result<std::string> AsString() const;
  Result<bool> AsBool() const;
  Result<double> AsDouble() const;
  Result<std::int64_t> AsInt64() const;
  Result<std::uint64_t> AsUint64() const;
  Result<Rat> AsRat() const;
  Result<Number> AsNumber() const;
  // A number's original text; nullopt for other kinds.
  std::optional<std::string_view> NumberText() const;
  // A string's contents without copying; nullopt for other kinds.
  std::optional<std::string_view> StringView() const;

  // Compact JSON with Go's bytes, object keys in insertion order.
  Result<std::string> Dump() const;
  // As Dump, with every object's keys sorted by bytes (Go's map[string]any).
  Result<std::string> DumpSorted() const;
  // Go's MarshalIndent bytes of Dump (or DumpSorted when sorted).
  Result<std::string> DumpIndent(std::string_view prefix, std::string_view indent,
                                 bool sorted = false) const;

  // Structural equality; numbers compare by text ("1.0" != "1"), objects by ordered members.
  bool operator==(const Value& o) const;

 private:
  friend class detail::Reader;
  friend class detail::Writer;
  static std::string intText(std::int64_t v);
  static std::string uintText(std::uint64_t v);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;          // string contents or number text
  std::vector<Value> items_;  // array elements
  std::vector<Member> members_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : kind_(Kind::kBool), bool_(v) {}
template <std::integral T>
requires(!std::same_as<T, bool>) Value::Value(T v) : kind_(Kind::kNumber) {
  if constexpr (std::is_signed_v<T>) {
    text_ = intText(static_cast<std::int64_t>(v));
  } else {
    text_ = uintText(static_cast<std::uint64_t>(v));
  }
}

// The detail of a malformed document's error (find it with As<json::SyntaxError>(err)):
// Go's message and offset (the number of bytes read when the error was found).
struct SyntaxError {
  std::string msg;
  std::int64_t offset = 0;
  std::string Text() const;
};

// The detail of a value that does not fit its destination (As<json::TypeError>(err)).
struct TypeError {
  std::string value;  // what was found: "string", "number 1.5", ...
  std::string path;   // the key path, "signals[3].id"; empty at the top level
  std::string type;   // Go's name of the destination type, "int64"
  std::string Text() const;
};

// Parses a whole document into a Value.
Result<Value> Parse(std::string_view text);
// Nil when text is one well-formed JSON value (white space around it allowed), else the
// syntax error with its offset.
Result<void> Validate(std::string_view text);
inline bool Valid(std::string_view text) { return Validate(text).has_value(); }
// The index one past the end of the JSON object or array that opens at text[start] (a '{' or a
// '['), found by its brackets outside strings alone: the text inside is not checked. npos when
// the text ends first, or nothing opens there. For picking whole values out of text that holds
// more (a model's prose, a file cut short).
std::size_t CompositeEnd(std::string_view text, std::size_t start);
// Go's json.Compact (white space outside strings removed, nothing escaped) and json.Indent.
Result<std::string> Compact(std::string_view text);
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);
// s as a JSON string literal with Go's escapes, quotes included.
std::string Quote(std::string_view s);

template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
template <class T>
Result<T> Unmarshal(std::string_view text);
template <class T>
Result<void> UnmarshalInto(std::string_view text, T& dst);
// Conversions between records and the tree (through text: convenient, not for hot paths).
template <class T>
Result<Value> ToValue(const T& v);
template <class T>
Result<T> FromValue(const Value& v);

// ---- implementation details ----

namespace detail {

// Appends Go's JSON bytes; the first failure is kept and the rest of the output is junk.
class Writer {
 public:
  std::string out;
  Error err;
  bool sort_keys = false;  // for Value objects (Value::DumpSorted)
  int depth = 0;           // of Value trees being written

  void Char(char c) { out.push_back(c); }
  void Raw(std::string_view s) { out.append(s); }
  void Null() { out.append("null"); }
  void Bool(bool v) { out.append(v ? "true" : "false"); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v, int bits);
  void String(std::string_view s);
  // `"key":`, preceded by a comma unless first (which it then clears).
  void Key(std::string_view key, bool& first);
  void TimeValue(const Time& t);
  void NumberValue(const Number& n);
  void RatValue(const Rat& r);
  // Validated, compacted JSON from a RawMessage or a MarshalJSON hook; empty writes null.
  void Json(std::string_view raw, std::string_view type_name);
  void TreeValue(const Value& v);
  void Fail(Error e) {
    if (!err) err = std::move(e);
  }
};

// Reads a document that Validate has accepted, so it never meets a syntax error; it records
// the first type error together with the key path, built while the decoders unwind.
class Reader {
 public:
  using Kind = Value::Kind;
  explicit Reader(std::string_view validated) : s_(validated) {}

  Kind Peek();
  void SkipNull() {
    skipWs();
    pos_ += 4;
  }
  bool ReadBool();
  std::string_view ReadNumber();
  // Unescaped contents (invalid UTF-8 replaced); valid until the next read.
  std::string_view ReadString();
  void BeginObject();
  // The next key, or false after consuming the closing brace. Valid until the next read.
  bool NextKey(std::string_view& key);
  void BeginArray();
  // True when another element follows, false after consuming the closing bracket.
  bool NextElement();
  // Skips the next value and returns its raw text.
  std::string_view Skip();
  void ReadTree(Value& v);

  // Failures; each returns false so that a decoder can `return r.Mismatch(...)`.
  // "cannot unmarshal <next value's kind> into <path> of type <go_type>"; consumes the value.
  bool Mismatch(std::string_view go_type);
  // The same for a number already read (non-integer or out of range).
  bool NumberMismatch(std::string_view text, std::string_view go_type);
  // "cannot unmarshal <what> into <path> of type <go_type>: <cause>".
  bool Fail(std::string what, std::string_view go_type, const Error& cause);
  // Go's texts for a ",string" field whose string does not hold a matching literal, and for
  // one that is not a string at all (consumes the value).
  bool QuotedMismatch(std::string_view quoted_text, std::string_view go_type);
  bool UnquotedMismatch(std::string_view go_type);
  void PrependKey(std::string_view key);
  void PrependIndex(std::size_t i);
  Error TakeError();

  static bool ParseInt64(std::string_view text, std::int64_t& v);
  static bool ParseUint64(std::string_view text, std::uint64_t& v);
  static bool ParseDouble(std::string_view text, double& v);
  static bool ParseFloat32(std::string_view text, float& v);

 private:
  void skipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string scratch_;
  // The first failure: what was found, the destination type and an optional cause;
  // quoted_ selects Go's ",string" text.
  bool failed_ = false;
  bool quoted_ = false;
  std::string what_, type_;
  Error cause_;
  std::vector<std::string> path_;  // innermost first
};

Result<void> validateDocument(std::string_view text);
// Go's json.Indent of a document known to be valid.
std::string indentValid(std::string_view valid, std::string_view prefix, std::string_view indent);
// JSON's number grammar, exactly (no white space).
bool isValidNumber(std::string_view text);
bool keyMatchesFold(std::string_view a, std::string_view b);

template <class T>
concept HasMemberFields = requires {
  T::kJsonFields;
};
template <class T>
concept HasAdlFields = requires {
  JsonFields(Tag<T>{});
};
template <class T>
struct AdlFields {
  static constexpr auto value = JsonFields(Tag<T>{});
};
template <class T>
constexpr const auto& fieldsOf() {
  if constexpr (HasMemberFields<T>) {
    return T::kJsonFields;
  } else {
    return AdlFields<T>::value;
  }
}
template <class T>
concept Record = HasMemberFields<T> || HasAdlFields<T>;

template <class T>
concept JsonHooks = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalJSON() } -> std::same_as<Result<std::string>>;
  { m.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept TextHooks = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<Result<void>>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsCharType<T>;
// Types Go writes inside quotes under ",string".
template <class T>
inline constexpr bool kQuotable =
    std::is_same_v<T, bool> || kIsInteger<T> || std::is_enum_v<T> || std::is_floating_point_v<T> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, Number>;

template <class T>
constexpr bool quotableMember() {
  if constexpr (IsOptional<T>::value) {
    return kQuotable<typename T::value_type>;
  } else {
    return kQuotable<T>;
  }
}
template <class T>
inline constexpr bool kQuotableMember = quotableMember<T>();

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Go's name of a type, for error texts.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return typeName<std::underlying_type_t<T>>();
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<T, Rat>) {
    return "Rat";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "json.Number";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "json.Value";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return "struct";
  } else {
    return "value";
  }
}

// ---- encoding ----

template <class T>
void encode(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.Nanoseconds() == 0;
  } else if constexpr (std::is_same_v<T, Number> || std::is_same_v<T, RawMessage>) {
    return v.IsEmpty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records, Time, Rat and hook types, as Go never omits a struct
  }
}

template <class T>
void encodeQuoted(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      encodeQuoted(w, *v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    Writer inner;
    inner.String(v);
    w.String(inner.out);
  } else {
    // Numbers and booleans need no escaping inside the quotes.
    w.Char('"');
    encode(w, v);
    w.Char('"');
  }
}

template <class T, std::size_t I>
void encodeField(Writer& w, const T& v, bool& first) {
  static constexpr const auto& f = std::get<I>(fieldsOf<T>());
  const auto& m = v.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr ((f.flags & kOmitEmpty) != 0) {
    if (isEmpty(m)) return;
  }
  w.Key(f.key, first);
  if constexpr ((f.flags & kString) != 0) {
    static_assert(kQuotableMember<M>,
                  "json::kString applies only to bool, integer, floating-point, string and "
                  "Number members (or optionals of them)");
    encodeQuoted(w, m);
  } else {
    encode(w, m);
  }
}

template <class T>
void encodeRecord(Writer& w, const T& v) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fieldsOf<T>())>>;
  w.Char('{');
  bool first = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (encodeField<T, I>(w, v, first), ...); }
  (std::make_index_sequence<n>{});
  w.Char('}');
}

template <class T>
void encode(Writer& w, const T& v) {
  if constexpr (JsonHooks<T>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r) {
      w.Fail(r.error());
      w.Null();
    } else {
      w.Json(*r, typeName<T>());
    }
  } else if constexpr (TextHooks<T>) {
    w.String(v.MarshalText());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else {
      w.Uint(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(static_cast<double>(v), 32);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v, 64);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    w.String(v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_array_v<T> && kIsCharType<std::remove_extent_t<T>>) {
    // A string literal: its text without the terminating NUL.
    w.String(std::string_view(v, std::char_traits<char>::length(v)));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.TimeValue(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.Nanoseconds());
  } else if constexpr (std::is_same_v<T, Rat>) {
    w.RatValue(v);
  } else if constexpr (std::is_same_v<T, Number>) {
    w.NumberValue(v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    w.Json(v.Text(), "json.RawMessage");
  } else if constexpr (std::is_same_v<T, Value>) {
    w.TreeValue(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      encode(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, std::uint8_t> &&
                      !std::is_same_v<typename T::value_type, std::byte> &&
                      !std::is_same_v<typename T::value_type, char>,
                  "json: byte vectors are base64 text in Go; use a std::string member with "
                  "explicit base64 instead");
    w.Char('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) w.Char(',');
      first = false;
      encode(w, static_cast<const typename T::value_type&>(x));
    }
    w.Char(']');
  } else if constexpr (IsStringMap<T>::value) {
    // std::map with its default std::less<std::string> already orders keys by bytes (Go's
    // sort order); a custom comparator is re-sorted.
    w.Char('{');
    bool first = true;
    if constexpr (std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                  std::is_same_v<typename T::key_compare, std::less<>>) {
      for (const auto& [k, x] : v) {
        w.Key(k, first);
        encode(w, x);
      }
    } else {
      std::vector<const typename T::value_type*> sorted;
      for (const auto& e : v) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* e : sorted) {
        w.Key(e->first, first);
        encode(w, e->second);
      }
    }
    w.Char('}');
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "json: unsupported member type: give the record a kJsonFields table (or a "
                  "JsonFields(json::Tag<T>) function), or MarshalJSON/UnmarshalJSON or "
                  "MarshalText/UnmarshalText members");
  }
}

// ---- decoding ----

template <class T>
bool decode(Reader& r, T& v);

template <class T>
bool decodeInteger(Reader& r, T& v) {
  using Kind = Reader::Kind;
  if (r.Peek() != Kind::kNumber) return r.Mismatch(typeName<T>());
  std::string_view text = r.ReadNumber();
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x;
    if (!Reader::ParseInt64(text, x) || x < std::numeric_limits<T>::min() ||
        x > std::numeric_limits<T>::max()) {
      return r.NumberMismatch(text, typeName<T>());
    }
    v = static_cast<T>(x);
  } else {
    std::uint64_t x;
    if (!Reader::ParseUint64(text, x) || x > std::numeric_limits<T>::max()) {
      return r.NumberMismatch(text, typeName<T>());
    }
    v = static_cast<T>(x);
  }
  return true;
}

template <class T>
bool decodeQuoted(Reader& r, T& v);

template <class T, std::size_t I>
bool decodeField(Reader& r, T& v) {
  static constexpr const auto& f = std::get<I>(fieldsOf<T>());
  auto& m = v.*(f.member);
  if constexpr ((f.flags & kString) != 0) {
    return decodeQuoted(r, m);
  } else {
    return decode(r, m);
  }
}

template <class T>
bool decodeRecord(Reader& r, T& v) {
  using Fields = std::remove_cvref_t<decltype(fieldsOf<T>())>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{std::get<I>(fieldsOf<T>()).key...};
  }
  (std::make_index_sequence<n>{});
  if (r.Peek() != Reader::Kind::kObject) return r.Mismatch(typeName<T>());
  r.BeginObject();
  std::string_view key;
  while (r.NextKey(key)) {
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (keyMatchesFold(keys[i], key)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) {
      r.Skip();
      continue;
    }
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (ok = decodeField<T, I>(r, v), true) : false) || ...);
    }
    (std::make_index_sequence<n>{});
    if (!ok) {
      r.PrependKey(keys[idx]);
      return false;
    }
  }
  return true;
}

template <class T>
bool decode(Reader& r, T& v) {
  using Kind = Reader::Kind;
  if constexpr (JsonHooks<T>) {
    std::string_view raw = r.Skip();
    Result<void> res = v.UnmarshalJSON(raw);
    if (!res) return r.Fail(std::string(raw.substr(0, 64)), typeName<T>(), res.error());
    return true;
  } else if constexpr (TextHooks<T>) {
    Kind k = r.Peek();
    if (k == Kind::kNull) {
      r.SkipNull();
      return true;
    }
    if (k != Kind::kString) return r.Mismatch(typeName<T>());
    std::string text(r.ReadString());
    Result<void> res = v.UnmarshalText(text);
    if (!res) return r.Fail(Quote(text), typeName<T>(), res.error());
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (r.Peek() == Kind::kNull) {
      r.SkipNull();
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return decode(r, *v);
  } else if constexpr (std::is_same_v<T, Value>) {
    r.ReadTree(v);
    return true;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v = RawMessage(std::string(r.Skip()));
    return true;
  } else {
    if (r.Peek() == Kind::kNull) {
      r.SkipNull();
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (r.Peek() != Kind::kBool) return r.Mismatch("bool");
      v = r.ReadBool();
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> x{};
      if (!decodeInteger(r, x)) return false;
      v = static_cast<T>(x);
      return true;
    } else if constexpr (kIsInteger<T>) {
      return decodeInteger(r, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (r.Peek() != Kind::kNumber) return r.Mismatch(typeName<T>());
      std::string_view text = r.ReadNumber();
      if constexpr (std::is_same_v<T, float>) {
        if (!Reader::ParseFloat32(text, v)) return r.NumberMismatch(text, "float32");
      } else {
        double d;
        if (!Reader::ParseDouble(text, d)) return r.NumberMismatch(text, typeName<T>());
        v = static_cast<T>(d);
      }
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (r.Peek() != Kind::kString) return r.Mismatch("string");
      v.assign(r.ReadString());
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      if (r.Peek() != Kind::kString) return r.Mismatch("time.Time");
      std::string_view text = r.ReadString();
      Result<Time> t = ParseRFC3339(text);
      if (!t) return r.Fail(Quote(text), "time.Time", t.error());
      v = *t;
      return true;
    } else if constexpr (std::is_same_v<T, Duration>) {
      std::int64_t ns = 0;
      if (!decodeInteger(r, ns)) return false;
      v = Duration(ns);
      return true;
    } else if constexpr (std::is_same_v<T, Rat>) {
      Kind k = r.Peek();
      if (k != Kind::kString && k != Kind::kNumber) return r.Mismatch("Rat");
      std::string_view text = k == Kind::kString ? r.ReadString() : r.ReadNumber();
      Result<Rat> x = Rat::Parse(text);
      if (!x)
        return r.Fail(k == Kind::kString ? Quote(text) : "number " + std::string(text), "Rat",
                      x.error());
      v = std::move(*x);
      return true;
    } else if constexpr (std::is_same_v<T, Number>) {
      Kind k = r.Peek();
      if (k == Kind::kNumber) {
        v = Number(std::string(r.ReadNumber()));
        return true;
      }
      if (k != Kind::kString) return r.Mismatch("json.Number");
      // Go accepts a quoted number for json.Number.
      std::string_view text = r.ReadString();
      if (!isValidNumber(text)) {
        return r.Fail(Quote(text), "json.Number", NewError("invalid number literal"));
      }
      v = Number(std::string(text));
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (r.Peek() != Kind::kArray) return r.Mismatch(typeName<T>());
      v.clear();
      r.BeginArray();
      std::size_t i = 0;
      while (r.NextElement()) {
        typename T::value_type x{};
        if (!decode(r, x)) {
          r.PrependIndex(i);
          return false;
        }
        v.push_back(std::move(x));
        ++i;
      }
      return true;
    } else if constexpr (IsStringMap<T>::value) {
      if (r.Peek() != Kind::kObject) return r.Mismatch(typeName<T>());
      r.BeginObject();
      std::string_view key;
      while (r.NextKey(key)) {
        std::string k(key);
        typename T::mapped_type x{};
        if (!decode(r, x)) {
          r.PrependKey(k);
          return false;
        }
        v.insert_or_assign(std::move(k), std::move(x));
      }
      return true;
    } else if constexpr (Record<T>) {
      return decodeRecord(r, v);
    } else {
      static_assert(kAlwaysFalse<T>,
                    "json: unsupported member type: give the record a kJsonFields table (or a "
                    "JsonFields(json::Tag<T>) function), or MarshalJSON/UnmarshalJSON or "
                    "MarshalText/UnmarshalText members");
      return false;
    }
  }
}

// Go's ",string": the value must be a JSON string holding the literal (null is allowed).
template <class T>
bool decodeQuoted(Reader& r, T& v) {
  using Kind = Reader::Kind;
  using Inner = typename std::conditional_t<IsOptional<T>::value, T, std::optional<T>>::value_type;
  static_assert(kQuotableMember<T>,
                "json::kString applies only to bool, integer, floating-point, string and "
                "Number members (or optionals of them)");
  Kind k = r.Peek();
  if (k == Kind::kNull) return decode(r, v);
  if (k != Kind::kString) return r.UnquotedMismatch(typeName<T>());
  std::string inner(r.ReadString());
  if (!validateDocument(inner)) return r.QuotedMismatch(Quote(inner), typeName<T>());
  Reader sub(inner);
  Kind ik = sub.Peek();
  if (ik == Kind::kArray || ik == Kind::kObject) {
    return r.QuotedMismatch(Quote(inner), typeName<T>());
  }
  if constexpr (std::is_same_v<Inner, std::string>) {
    if (ik != Kind::kString && ik != Kind::kNull) {
      return r.QuotedMismatch(Quote(inner), typeName<T>());
    }
  } else {
    if (ik == Kind::kString) return r.QuotedMismatch(Quote(inner), typeName<T>());
  }
  if (!decode(sub, v)) return r.QuotedMismatch(Quote(inner), typeName<T>());
  return true;
}

}  // namespace detail

template <class T>
Result<std::string> Marshal(const T& v) {
  detail::Writer w;
  detail::encode(w, v);
  if (w.err) return Unexpected(std::move(w.err));
  return std::move(w.out);
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  detail::Writer w;
  detail::encode(w, v);
  if (w.err) return Unexpected(std::move(w.err));
  // What the writer wrote is valid JSON; it need not be validated again.
  return detail::indentValid(w.out, prefix, indent);
}

template <class T>
Result<void> UnmarshalInto(std::string_view text, T& dst) {
  if (Result<void> ok = detail::validateDocument(text); !ok) return ok;
  detail::Reader r(text);
  if (!detail::decode(r, dst)) return Unexpected(r.TakeError());
  return {};
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  T v{};
  if (Result<void> ok = UnmarshalInto(text, v); !ok) return Unexpected(std::move(ok.error()));
  return v;
}

template <class T>
Result<Value> ToValue(const T& v) {
  Result<std::string> text = Marshal(v);
  if (!text) return Unexpected(std::move(text.error()));
  return Parse(*text);
}

template <class T>
Result<T> FromValue(const Value& v) {
  Result<std::string> text = v.Dump();
  if (!text) return Unexpected(std::move(text.error()));
  return Unmarshal<T>(*text);
}

}  // namespace zelvor::base::json
