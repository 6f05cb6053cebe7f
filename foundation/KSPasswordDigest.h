// The password digest: a keyed one-way reduction of a password and a user
// name to 16 lower-case hex digits, stored and sent in place of the password.
// Every program must compute the same digest from the same two strings, so
// the algorithm and the text form below never change:
//
//   R = the second half of the digest key; K = its first half (a DES key).
//   For each password byte t: R = DES_K(R); R[4] ^= t.
//   For each user-name byte n: R = DES_K(R); R[6] ^= n.
//   Text: each byte of R in order as two digits, the low four bits first.
//
// The digest key (16 bytes) is a setting of the installation: given in the
// configuration file as "PasswordDigestKey" (32 hex digits), else the
// built-in value (see KSKeySetting.h). Digests may be computed from any thread.
#pragma once

#include <cstdint>

constexpr int kscPasswordDigestSize = 17;  // 16 digits and the terminator

// Writes the digest text of the two strings (either may be empty, neither
// NULL) into out (kscPasswordDigestSize bytes) and returns out.
char* kscPasswordDigest(const char* password, const char* userName, char* out);

// Replaces the digest key for the rest of the process, over what the
// configuration file says.
void kscSetPasswordDigestKey(const uint8_t key[16]);
// Sets the digest key from 32 hex digits; 0 (and nothing changed) when the
// text is not exactly that.
int kscSetPasswordDigestKeyText(const char* text);
