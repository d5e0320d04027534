/*
 * Records what is known of a request's fate as marker causes inside its error, which the
 * predicates then look up.
 */
#include "net/outcome.h"

namespace zelvor::net {

base::Error WithOutcomeUnknown(const base::Error& err) {
  // An error already marked returns as is, so marking at several layers adds the cause once.
  if (!err || base::Is(err, ErrOutcomeUnknown)) return err;
  return base::Wrapped(err.Text(), {err, ErrOutcomeUnknown});
}

base::Error WithNotSent(const base::Error& err) {
  if (!err || base::Is(err, ErrNotSent)) return err;
  return base::Wrapped(err.Text(), {err, ErrNotSent});
}

bool NeverReachedVenue(const base::Error& err) {
  // With both markers present, the unknown outcome wins.
  return base::Is(err, ErrNotSent) && !base::Is(err, ErrOutcomeUnknown);
}

bool IsOutcomeUnknown(const base::Error& err) { return base::Is(err, ErrOutcomeUnknown); }

base::Error WithoutOutcomeUnknown(const base::Error& err) {
  return base::Without(err, ErrOutcomeUnknown);
}

}  // namespace zelvor::net
