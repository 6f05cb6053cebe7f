// Table of hash sizes: bucket counts for the hash tables of the system.
#pragma once

#include <cstdint>

// The first table entry that is at least n, or the last entry when n exceeds them all.
uint32_t ksPrimeAtLeast(uint32_t n);
