/*
 * Supplies the tests with a temporary database and an open driver on it, plus helpers for messages
 * and raw file contents. The constructor creates the file, writes an initial description and opens
 * the driver from it; reopening repeats that with the description of the running driver.
 */
#include "DriverFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "IOPlainDriver.h"
#include "KSZone.h"

namespace iotest {

void initialDescription(IODescrBuffer* buffer, const char* storedPath, uint64_t capacity) {
  iodBufferInit(buffer, nullptr);
  iodWriteInitialDescription(buffer, "SYSTEM", storedPath, capacity);
  buffer->length = 0;  // now a reader of what was written
}

IODriver* openDriver(DriverMaker maker, const std::string& path, IODescrBuffer* description) {
  char* message = nullptr;
  IODriver* driver = maker(nullptr, nullptr, path.c_str(), description, &message);
  EXPECT_NE(driver, nullptr) << takeMessage(message);
  // The streamed call above runs only on failure; this one frees any text left after a success.
  takeMessage(message);
  return driver;
}

DriverFixture::DriverFixture(uint64_t capacity, DriverMaker maker)
    : path_(dir_.file("Sales")), maker_(maker ? maker : IOPlainDriverCreate) {
  // The database file is created empty before the driver opens it.
  int file = open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  close(file);
  IODescrBuffer description;
  initialDescription(&description, "Sales", capacity);
  driver_ = openDriver(maker_, path_, &description);
  iodBufferFree(&description);
}

DriverFixture::~DriverFixture() {
  if (driver_) IODriverRelease(driver_);
}

// The name doubles as a relative path, which places the file beside the database. The caller
// releases the device.
IODevice* DriverFixture::addDevice(const char* name, uint64_t capacity) {
  char* message = nullptr;
  IODevice* device = iodDeviceAdd(driver_, name, path_.c_str(), name, true, capacity, &message);
  EXPECT_NE(device, nullptr) << takeMessage(message);
  takeMessage(message);
  return device;
}

void DriverFixture::describe(IODescrBuffer* buffer) const {
  iodBufferInit(buffer, nullptr);
  iodWriteDescription(driver_, buffer);
  buffer->length = 0;
}

void DriverFixture::reopen(DriverMaker maker) {
  if (maker) maker_ = maker;
  IODescrBuffer description;
  describe(&description);
  // The description needs the live driver, so it's taken first; the old driver must then go,
  // because its file lock would block the new one.
  IODriverRelease(driver_);
  driver_ = openDriver(maker_, path_, &description);
  iodBufferFree(&description);
}

std::string takeMessage(char*& message) {
  std::string text = message ? message : "";
  ksZoneFree(nullptr, message);
  // Clearing the caller's pointer prevents a second free.
  message = nullptr;
  return text;
}

std::string readFileAt(const std::string& path, uint64_t position, size_t length) {
  std::string bytes(length, '\0');
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "";
  ssize_t got = pread(file, bytes.data(), length, static_cast<off_t>(position));
  close(file);
  // Keeps only the bytes read, so a read at the end gives an empty string.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace iotest
