// Error values and results.
//
// An Error is a cheap, immutable value: a text, zero or more wrapped causes and optionally a
// typed detail record. A default-constructed Error is nil (no failure). Sentinels are shared
// values compared by identity, found anywhere in a cause tree with Is(); typed details are
// found with As<T>(). Failures cross module boundaries as values (Result<T>), never as
// exceptions. Errors are safe to copy and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zelvor::base {

class Error;
// The default for the causes is an overload (below, once Error is complete) rather than a
// default argument here: clang instantiates a defaulted vector<Error> on the spot.
template <class T>
Error NewTypedError(T detail, std::vector<Error> causes);

class Error {
 public:
  Error() = default;  // nil

  // True when this value holds a failure (Go's err != nil).
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The whole message, causes included as formatted; "<nil>" for a nil error.
  const std::string& Text() const;
  std::string String() const { return Text(); }

  // The directly wrapped failures, in the order they were wrapped.
  std::span<const Error> Causes() const;

  // Identity: two copies of one sentinel are the same error; two errors with equal texts
  // made apart are not.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The typed detail of this node only (As() searches the whole tree).
  template <class T>
  const T* Detail() const;

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error NewError(std::string text);
  friend Error Wrapped(std::string text, std::vector<Error> causes);
  friend Error Without(const Error& err, const Error& target);
  template <class T>
  friend Error NewTypedError(T detail, std::vector<Error> causes);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure with a fixed text and no causes. Sentinels: inline const Error ErrX = NewError("...").
Error NewError(std::string text);

// A failure whose text is given whole and that wraps the given causes (nil causes are dropped).
Error Wrapped(std::string text, std::vector<Error> causes);

// NewTypedError(detail, causes): a failure carrying a typed record. Its text is
// detail.Text(); causes are optional.

// Go's errors.Join: nil when every input is nil, otherwise the texts joined by newlines.
Error Join(std::vector<Error> errs);

// True when target (by identity) is err or any failure wrapped below it, however deep.
bool Is(const Error& err, const Error& target);

// err with every occurrence of target (by identity) dropped from its cause tree. Texts and
// typed details stay as they were, and so does the identity of every failure that does not
// wrap target. When err is target itself, a failure of the same text that is not target. A
// node that only set target beside one failure of its own text gives back that failure.
Error Without(const Error& err, const Error& target);

// The first typed detail of type T found in a depth-first walk of err's cause tree, or null.
// The pointer lives as long as any copy of err.
template <class T>
const T* As(const Error& err);

// std::unexpected for an Error, so that `return Unexpected(err);` reads naturally.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// ---- implementation details ----

template <class T>
const T* Error::Detail() const {
  if (node_ == nullptr || node_->detail_type == nullptr || *node_->detail_type != typeid(T)) {
    return nullptr;
  }
  return static_cast<const T*>(node_->detail.get());
}

template <class T>
Error NewTypedError(T detail, std::vector<Error> causes) {
  auto node = std::make_shared<Error::Node>();
  node->text = detail.Text();
  for (auto& c : causes) {
    if (c) node->causes.push_back(std::move(c));
  }
  node->detail = std::make_shared<const T>(std::move(detail));
  node->detail_type = &typeid(T);
  return Error(std::move(node));
}

// Without causes. An overload rather than a default argument: a default std::vector<Error>
// named before Error is complete is rejected by some compilers.
template <class T>
Error NewTypedError(T detail) {
  return NewTypedError(std::move(detail), std::vector<Error>{});
}

template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* d = err.Detail<T>()) return d;
  for (const Error& c : err.Causes()) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

}  // namespace zelvor::base
