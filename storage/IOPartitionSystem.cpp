#include "IOPartitionSystem.h"

#include "IODriver.h"
#include "IOSystemCheck.h"

namespace {

int driverRead(IOPartitionSystem* system, void* destination, uint64_t length, IOBlockIndex index) {
  return IODriverRead(system->driver, destination, length, stripIndex(index));
}

// Partition tree pages are written by the system write: a refused write
// fails the database (ioDeviceWrite), which then writes no description.
int driverWrite(IOPartitionSystem* system, const void* source, uint64_t length, IOBlockIndex index) {
  IOSystem* owner = system->driver->system;
  if (!owner) return IODriverWrite(system->driver, source, length, stripIndex(index));
  return ioDeviceWrite(owner, nullptr, source, length, index) ? 1 : 0;
}

}  // namespace

void IOPartitionSystemUseDriver(IOPartitionSystem* system, IODriver* driver) {
  system->driver = driver;
  system->driverRead = driverRead;
  system->driverWrite = driverWrite;
}
