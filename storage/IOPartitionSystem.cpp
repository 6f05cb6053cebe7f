#include "IOPartitionSystem.h"

#include "IODriver.h"

namespace {

int driverRead(IOPartitionSystem* system, void* destination, uint64_t length, IOBlockIndex index) {
  return IODriverRead(system->driver, destination, length, stripIndex(index));
}

int driverWrite(IOPartitionSystem* system, const void* source, uint64_t length, IOBlockIndex index) {
  return IODriverWrite(system->driver, source, length, stripIndex(index));
}

}  // namespace

void IOPartitionSystemUseDriver(IOPartitionSystem* system, IODriver* driver) {
  system->driver = driver;
  system->driverRead = driverRead;
  system->driverWrite = driverWrite;
}
