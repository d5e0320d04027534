// What a venue answered, while a scope is open, of the entries still looked for after their
// read-back window (store::kIntentWatched).
//
// The account check asks for such an entry again once it has read what the account holds: a
// venue that then answers that it holds no order under the entry's client order id says that the
// entry had not landed when the holding was read, so the entry cannot explain what the account
// no longer holds. The read-back of a watched entry notes each such answer into the scope open
// on its thread, if any.
//
// Thread-safety: a scope belongs to the thread that opened it; scopes nest, the innermost one
// taking the answers.
#pragma once

#include <set>
#include <string>

namespace zelvor::poller {

class WatchedEntryAnswers {
 public:
  WatchedEntryAnswers();
  ~WatchedEntryAnswers();
  WatchedEntryAnswers(const WatchedEntryAnswers&) = delete;
  WatchedEntryAnswers& operator=(const WatchedEntryAnswers&) = delete;

  // Whether the venue answered, within this scope, that it holds no order under the entry's id
  // (the intent's key).
  bool AnsweredNone(const std::string& key) const { return none_.contains(key); }

  // Whether a scope is open on this thread.
  static bool Open();
  // The read-back of the watched entry under key: the venue answered that it holds no order
  // under its id. Nothing without an open scope.
  static void NoteNone(const std::string& key);

 private:
  WatchedEntryAnswers* outer_;
  std::set<std::string> none_;
};

}  // namespace zelvor::poller
