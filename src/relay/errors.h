// The relay's failure values: shared sentinels compared by identity (base::Is) anywhere in a
// wrapped chain, so that the relay agent can tell a forged command from a stale one without
// reading texts. The texts are the ones the phone sees in a refused result.
//
// Thread-safety: the sentinels are immutable values, safe to read from any thread.
#pragma once

#include "base/error.h"

namespace zelvor::relay {

inline const base::Error ErrBadKey = base::NewError("relay: invalid P-256 public key");
inline const base::Error ErrBadCiphertext =
    base::NewError("relay: ciphertext failed authentication");
inline const base::Error ErrShortNonce =
    base::NewError("relay: sealed blob shorter than its nonce");
inline const base::Error ErrBadSignature = base::NewError("relay: signature does not verify");
inline const base::Error ErrBadNonce =
    base::NewError("relay: pairing nonce must be exactly 32 bytes");
inline const base::Error ErrExpired = base::NewError("relay: command expired");
inline const base::Error ErrFromFuture =
    base::NewError("relay: command issued too far in the future");
inline const base::Error ErrDuplicate = base::NewError("relay: duplicate command id");
inline const base::Error ErrOutOfOrder = base::NewError("relay: command sequence out of order");
inline const base::Error ErrUnknownKind = base::NewError("relay: unknown command kind");
inline const base::Error ErrNoCommandID = base::NewError("relay: command_id is required");
inline const base::Error ErrNoExpiry = base::NewError("relay: expires_at is required");
inline const base::Error ErrNoSeq = base::NewError("relay: seq must be a positive number");

}  // namespace zelvor::relay
