// Table attributes reached through a table handle: unique numbers and the
// value store's cache figures.
//
// Unique numbers change the physical table's counter at once (under its
// mutex), for every transaction; the handle's header-dirty flag makes its
// write-back mark the header, which carries the counter to the file at the
// next commit. The value-store cache figures apply at once through the
// store, under the store's own mutex.
//
// Fatal: unique numbers of a temporary table, or drawn in a read-only
// transaction.
#pragma once

#include <cstdint>

struct QVTTableHandle;

uint32_t qvtNextUniqueNumber(QVTTableHandle* handle);
uint32_t qvtUniqueNumber(QVTTableHandle* handle);
void qvtSetUniqueNumber(QVTTableHandle* handle, uint32_t value);

// Each answers 1, also without a value store; a change sets the handle's
// and the transaction's changed flags.
int qvtSetValueStoreCacheMinimum(QVTTableHandle* handle, uint32_t value);
int qvtSetValueStoreCacheMaximum(QVTTableHandle* handle, uint32_t value);
int qvtSetValueStoreCachePercent(QVTTableHandle* handle, uint32_t value);
// 0 without a value store.
uint32_t qvtValueStoreCacheMinimum(QVTTableHandle* handle);
uint32_t qvtValueStoreCacheMaximum(QVTTableHandle* handle);
uint32_t qvtValueStoreCachePercent(QVTTableHandle* handle);
