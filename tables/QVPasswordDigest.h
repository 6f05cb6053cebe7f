// The user password digest text, and the check of a password a client sends
// against the one a user (or the database) keeps.
//
// A kept password is either the plain text or its digest, and clients send
// the digest as their password (the digest is the password on the wire), so
// a given text matches when it equals the kept text, or when it is not empty
// and its digest equals the kept text. Both comparisons take a time that
// depends only on the lengths of the texts, never on where they first
// differ, so a peer cannot find a kept password byte by byte by timing.
//
// Kept passwords and digests are secrets: nothing here logs or keeps them.
// Every function may be called from any thread.
#pragma once

#include <cstddef>

#include "KSPasswordDigest.h"

// Stores the digest text of the password and the user name in out (at least
// kscPasswordDigestSize bytes) and returns out: "" when either is null or the
// password is empty, else 16 lower-case hex digits (the password goes first,
// so swapping the two gives other digits).
char* qvDigestUserPassword(const char* userName, const char* password, char* out);

// True when the two byte runs are equal; the time depends only on aLength
// and bLength.
bool qvEqualInFixedTime(const char* a, size_t aLength, const char* b, size_t bLength);

// True when given matches stored for the user (for the database password,
// the system user's name). A null given or kept text counts as empty; without
// a user name only the plain comparison can match. Both comparisons are
// always made, so the time does not tell which one matched.
bool qvPasswordMatches(const char* userName, const char* given, const char* stored);
