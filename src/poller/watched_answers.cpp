// The answers to the read-backs of watched entries within a scope (see watched_answers.h).

#include "poller/watched_answers.h"

namespace zelvor::poller {
namespace {

thread_local WatchedEntryAnswers* innermost = nullptr;

}  // namespace

WatchedEntryAnswers::WatchedEntryAnswers() : outer_(innermost) { innermost = this; }

WatchedEntryAnswers::~WatchedEntryAnswers() { innermost = outer_; }

bool WatchedEntryAnswers::Open() { return innermost != nullptr; }

void WatchedEntryAnswers::NoteNone(const std::string& key) {
  if (innermost != nullptr) innermost->none_.insert(key);
}

}  // namespace zelvor::poller
