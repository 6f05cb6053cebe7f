// Triple DES (encipher-decipher-encipher under three 8-byte keys) through
// OpenSSL's EVP interface, shared by the page cipher, the byte cipher of the
// secure channel and the password digest. Single DES is triple DES with the
// same key three times.
//
// A context holds the key schedules and is made once per key. A context is
// used by one thread at a time; a shared key is copied into a context of the
// calling thread's own with ksdesCopyContext (the schedules are copied, not
// remade). OpenSSL failing to set up one of its built-in ciphers is a state no
// input can reach and ends the process through the fatal diagnostic.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

enum KSDesMode { ksdesBlockMode, ksdesChainMode };  // ECB, CBC

// A new context over keys 1, 2 and 3 (24 bytes), enciphering or deciphering.
EVP_CIPHER_CTX* ksdesNewContext(const uint8_t keys[24], KSDesMode mode, bool encipher);
EVP_CIPHER_CTX* ksdesCopyContext(const EVP_CIPHER_CTX* context);
void ksdesFreeContext(EVP_CIPHER_CTX* context);  // NULL accepted

// Block mode: processes one 8-byte block in place.
void ksdesBlock(EVP_CIPHER_CTX* context, uint8_t block[8]);
// Chain mode: processes count bytes (a multiple of 8) from the vector iv; in
// and out may be the same buffer.
void ksdesChain(EVP_CIPHER_CTX* context, const uint8_t iv[8], const uint8_t* in, uint8_t* out,
                size_t count);

// Sets every byte to odd parity, as DES keys drawn at random are.
void ksdesSetOddParity(uint8_t* bytes, size_t count);
