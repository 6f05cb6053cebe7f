// A stored table's own cipher, set or dropped through a table handle.
//
// The operation needs write access and exclusive use of the table (mode 3
// with locking discipline 1 or 2; else 384). It connects the table for
// writing, writes back the transaction's rows, and refuses with 513 while
// another statement of the transaction still retains a row of the table
// (its buffers would outlive the rewrite). Then every file of the table,
// the large-object files its rows name included, is rewritten under the
// new cipher (qvptSetEncryption). A refusal dooms the transaction with
// 519, or 477 when the cancel flag is raised; the rollback drops what was
// rewritten. The table mutex is taken through the handle's count.
#pragma once

#include <cstdint>

struct QVTTableHandle;

// kind, random and key as IOSetFileCipher takes them. An in-core table has
// no files: false with 519.
bool qvtSetTableEncryption(QVTTableHandle* handle, int kind, int random, const uint8_t* key);
bool qvtClearTableEncryption(QVTTableHandle* handle);
bool qvtTableEncrypted(QVTTableHandle* handle);
