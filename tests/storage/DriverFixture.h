// Opening a driver on a fresh database file for storage tests: the file
// "Sales" in a temporary folder, described as one device whose partition 0
// "SYSTEM" covers the given capacity. Works for any driver kind whose
// constructor has the plain driver's shape.
#pragma once

#include <string>

#include "IODriver.h"
#include "QVTestSupport.h"

namespace iotest {

using DriverMaker = IODriverMaker;

// The description of a new database of that capacity, in the default zone.
void initialDescription(IODescrBuffer* buffer, const char* storedPath, uint64_t capacity);

// Makes the driver from a description; fails the test (and returns null)
// with the message when it cannot.
IODriver* openDriver(DriverMaker maker, const std::string& path, IODescrBuffer* description);

// A temporary folder with the database file "Sales" and a driver on it.
class DriverFixture {
 public:
  explicit DriverFixture(uint64_t capacity = 4000000, DriverMaker maker = nullptr);
  ~DriverFixture();
  DriverFixture(const DriverFixture&) = delete;
  DriverFixture& operator=(const DriverFixture&) = delete;

  IODriver* driver() const { return driver_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // A further plain-file device of that capacity, created empty; retained
  // for the caller.
  IODevice* addDevice(const char* name, uint64_t capacity);
  // The description written by the driver now, for reopening.
  void describe(IODescrBuffer* buffer) const;
  // Releases the driver and opens a new one from what it described, with
  // another driver kind when a maker is given.
  void reopen(DriverMaker maker = nullptr);

 private:
  qvtest::TempDir dir_;
  std::string path_;
  DriverMaker maker_;
  IODriver* driver_ = nullptr;
};

// The message a failed operation returned, freed; "" when none.
std::string takeMessage(char*& message);

// Bytes of a file at a position (short when the file ends first).
std::string readFileAt(const std::string& path, uint64_t position, size_t length);

}  // namespace iotest
