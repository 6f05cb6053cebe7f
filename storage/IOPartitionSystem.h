// What the partitions' free-space records and their trees need of the open
// database: page reads and writes through its driver, its current
// freed-block list, and its list of partitions. The open database fills it
// at start-up (IOPartitionSystemUseDriver fills the two transfers with
// IODriverRead and IODriverWrite of its driver); tests may put small fakes
// in any slot. A missing service is a programming error: needing it ends
// the process.
#pragma once

#include <cstdint>

#include "IOBlockIndex.h"

struct IOPartition;
struct IODriver;

struct IOPartitionSystem {
  void* context;
  IODriver* driver;
  // Whole blocks at a plain block index; 0 = failure.
  int (*driverRead)(IOPartitionSystem* system, void* destination, uint64_t length, IOBlockIndex index);
  int (*driverWrite)(IOPartitionSystem* system, const void* source, uint64_t length, IOBlockIndex index);
  // Enters blocks into the system's current freed-block list (ioPut).
  void (*ioPut)(IOPartitionSystem* system, IOBlockIndex index, uint64_t count);
  // The open free-space record of a partition number, or null.
  IOPartition* (*findPartition)(IOPartitionSystem* system, uint16_t number);
};

// Page transfers through the driver's generic operations.
void IOPartitionSystemUseDriver(IOPartitionSystem* system, IODriver* driver);
