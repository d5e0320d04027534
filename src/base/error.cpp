/*
 * Builds and searches trees of shared error nodes. A builder fills a fresh node and only then
 * hands it to an Error, which holds it as const, so copies of an Error share one node. Is and
 * Without recurse through Causes and match nodes by address; Without rebuilds only the branches
 * that lead to the target.
 */
#include "base/error.h"

namespace zelvor::base {

const std::string& Error::Text() const {
  static const std::string kNil = "<nil>";
  return node_ ? node_->text : kNil;
}

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

Error NewError(std::string text) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Wrapped(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  for (auto& c : causes) {
    if (c) node->causes.push_back(std::move(c));
  }
  return Error(std::move(node));
}

Error Join(std::vector<Error> errs) {
  std::string text;
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (!e) continue;
    // Testing kept rather than text keeps the separator right when the first failure has an empty
    // text.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Wrapped(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Without(const Error& err, const Error& target) {
  if (!err || !target || !Is(err, target)) return err;
  if (err.SameAs(target)) return NewError(err.Text());
  // Copying the node carries the text and typed detail over. The causes are then refilled, and a
  // branch without the target comes back from the recursion as the same node.
  auto node = std::make_shared<Error::Node>(*err.node_);
  node->causes.clear();
  for (const Error& c : err.Causes()) {
    if (c.SameAs(target)) continue;
    node->causes.push_back(Without(c, target));
  }
  // A node that only added the target beside one failure under that failure's own text gives
  // the failure back itself, identity and all.
  if (node->detail == nullptr && node->causes.size() == 1 &&
      node->causes.front().Text() == node->text) {
    return node->causes.front();
  }
  return Error(std::move(node));
}

}  // namespace zelvor::base
