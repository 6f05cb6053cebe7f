// What the partitions' free-space records and their trees need of the open
// database: page reads and writes through its driver, its current
// freed-block list, and its list of partitions. The open database fills it
// at start-up (IOPartitionSystemUseDriver gives the driver's two slots);
// tests fill it with small fakes. A missing service is a programming error:
// calling it ends the process.
#pragma once

#include <cstdint>

#include "IOBlockIndex.h"

struct IOPartition;
struct IODriver;

struct IOPartitionSystem {
  void* context;
  // IODriverRead / IODriverWrite of whole blocks at a plain block index; 0 = failure.
  int (*driverRead)(void* context, void* destination, uint64_t length, IOBlockIndex index);
  int (*driverWrite)(void* context, const void* source, uint64_t length, IOBlockIndex index);
  // Enters blocks into the system's current freed-block list (ioPut).
  void (*ioPut)(void* context, IOBlockIndex index, uint64_t count);
  // The open free-space record of a partition number, or null.
  IOPartition* (*findPartition)(void* context, uint16_t number);
};
