// Stored passwords: the form a user's password (USERS column 2) and the
// database password (ROOT_ROOT column 4) take in the catalogue, and the check
// of a text a client sends against it.
//
// Form: "$qv1$<iterations>$<salt: 32 hex digits>$<hash: 64 hex digits>",
// PBKDF2-HMAC-SHA256 (OpenSSL) over the text as given, with 16 random salt
// bytes. The catalogue (and every backup of it) therefore never holds a
// text that logs anyone in. A given text matches when its hash matches, or
// when it is not empty and the hash of its digest (qvDigestUserPassword with
// the user name; "_SYSTEM" for the database password) matches: the digest is
// the wire form clients send. Both hashes are compared in fixed time.
//
// A NULL stored password matches only the empty text, and only from a
// loopback peer or this host's own address (the caller says which). A
// stored value that is not of the form (a plain text from before, a damaged
// row) matches nothing: such a password must be set again.
//
// Texts given, digests and stored values are secrets: nothing here logs or
// keeps them; buffers that held them are wiped. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

// The iteration count of new stored passwords (a setting; 4096 by default),
// and the greatest count a stored value may name: a damaged row must not
// make a login run for hours.
constexpr int32_t QVSRV_PASSWORD_ITERATIONS = 4096;
constexpr int32_t QVSRV_MAX_PASSWORD_ITERATIONS = 10000000;
// "$qv1$" + up to 8 digits + "$" + 32 + "$" + 64 + NUL.
constexpr size_t QVSRV_STORED_PASSWORD_SIZE = 5 + 8 + 1 + 32 + 1 + 64 + 1;

// Writes the stored form of text (null counts as empty) with a fresh salt
// into out (QVSRV_STORED_PASSWORD_SIZE bytes); iterations outside 1 to the
// greatest count take the default. False when no hash could be made.
bool qvsrvMakeStoredPassword(const char* text, int32_t iterations, char* out);
// Whether given (null counts as empty) matches the stored value of the
// user (stored null: no password; length storedLength, no NUL needed).
// trustedPeer: the peer is this host, so a NULL password may admit it.
bool qvsrvStoredPasswordMatches(const char* userName, const char* given, const char* stored,
                                size_t storedLength, bool trustedPeer);
