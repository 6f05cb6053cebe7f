/*
 * Exercises a storage driver's devices, their partitions and the binary description that records
 * both, using real files in a temporary directory. A DriverFixture opens a database whose first
 * device is SYSTEM; tests then add devices, carve partitions out of them and compare results,
 * refusal texts and slot numbers. Description tests write a stream into an IODescrBuffer, whose
 * length field is the position for writing and reading alike, so it goes back to 0 before a
 * written stream is read. Handles are references that a test gives back with a release call, while
 * removing a device or partition from the driver is a separate step.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "IODriver.h"
#include "IOPlainDriver.h"
#include "KSFile.h"
#include "KSZone.h"

using iotest::DriverFixture;
using iotest::takeMessage;

namespace {

// Takes the length from the caller instead of stopping at a zero, since descriptions are full of
// zero bytes. The length must stay within the buffer's capacity.
std::string bytesOf(const IODescrBuffer& buffer, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(buffer.bytes), length);
}

TEST(DeviceDescription, NewDatabaseLayout) {
  IODescrBuffer buffer;
  iodBufferInit(&buffer, nullptr);
  iodWriteInitialDescription(&buffer, "SYSTEM", "Sales", 4000000);
  // Numbers are stored high byte first: 4000000 is 0x3D0900, so its eight bytes end in 3D 09 00.
  // The explicit lengths here and below keep embedded zeros that would otherwise end the literal.
  const std::string capacity("\x00\x00\x00\x00\x00\x3D\x09\x00", 8);
  // Device name and path take 13 bytes and the capacity 8; then partition number 0 takes 2, its
  // name 7, its base 8 and its capacity 8, which makes 46. FFFF ends the partition list at 48, and
  // a single zero where the next device name would begin ends the device list at 49.
  const std::string expected = std::string("SYSTEM\0Sales\0", 13) + capacity + std::string("\0\0", 2) +
                               std::string("SYSTEM\0", 7) + std::string(8, '\0') + capacity + "\xFF\xFF" +
                               std::string("\0", 1);
  ASSERT_EQ(buffer.length, 49u);
  EXPECT_EQ(bytesOf(buffer, 49), expected);
  // The disk-zone description follows in the same stream; all of it is
  // stored as one whole block.
  iodPutU16(&buffer, 0);
  iodPutString(&buffer, "SYSTEM");
  iodPutU16(&buffer, 0);
  iodPutU16(&buffer, 0xFFFF);
  iodPutU16(&buffer, 0xFFFF);
  // 49 bytes plus 2, 7 for the terminated name and three times 2 give 64. Storage is rounded up to
  // 512, so 448 bytes of padding remain, and they must be zero.
  EXPECT_EQ(buffer.length, 64u);
  EXPECT_EQ(iodBufferStoredLength(&buffer), 512u);
  EXPECT_EQ(bytesOf(buffer, 512).substr(64), std::string(448, '\0'));
  iodBufferFree(&buffer);
}

TEST(DeviceDescription, NewDatabaseReadsBackAsOneDeviceAndSystemPartition) {
  DriverFixture db;
  IODriver* driver = db.driver();
  ASSERT_NE(driver, nullptr);
  // The count is the number of table slots, not of devices in use: slot 0 holds SYSTEM and the
  // loop below finds slots 1 to 6 empty.
  EXPECT_EQ(iodDeviceCount(driver), 7u);
  IODevice* device = iodGetDevice(driver, 0);
  ASSERT_NE(device, nullptr);
  char* name = iodDeviceName(device);
  char* stored = iodDevicePath(device);
  char* full = iodFirstDevicePath(driver);
  EXPECT_STREQ(name, "SYSTEM");
  EXPECT_STREQ(stored, "Sales");
  EXPECT_EQ(std::string(full), db.path());
  EXPECT_EQ(iodDeviceCapacity(device), 4000000u);
  // The name and path calls hand over texts that the caller must free.
  for (char* text : {name, stored, full}) ksZoneFree(nullptr, text);
  for (uint32_t i = 1; i < iodDeviceCount(driver); ++i) EXPECT_EQ(iodGetDevice(driver, i), nullptr);

  IODevicePartition* system = iodGetPartition(driver, 0);
  ASSERT_NE(system, nullptr);
  char* partitionName = iodPartitionName(system);
  EXPECT_STREQ(partitionName, "SYSTEM");
  ksZoneFree(nullptr, partitionName);
  EXPECT_EQ(iodPartitionBase(system), 0u);
  EXPECT_EQ(iodPartitionCapacity(system), 4000000u);
  EXPECT_EQ(iodPartitionDevice(system), device);
  EXPECT_EQ(iodPartitionDeviceIndex(system), 0u);
  EXPECT_EQ(iodGetPartition(driver, 1), nullptr);
  EXPECT_EQ(iodDeviceLastPartition(device), 0);
  EXPECT_EQ(iodTotalCapacity(driver), 4000000u);
  iodReleasePartition(system);
  iodReleaseDevice(device);
}

TEST(DeviceDescription, RoundTripOfDevicesAndPartitions) {
  DriverFixture db(5000);
  IODevice* disk2 = db.addDevice("disk2", 1000);
  char* message = nullptr;
  // A asks for number 9 and B takes the lowest free one, which is 1 because 0 belongs to the
  // system partition. The gap between 1 and 9 shows that numbers survive the round trip, not just
  // the order of entries.
  IODevicePartition* a = iodPartitionCreate(disk2, 9, "A", 100, 100, &message);
  IODevicePartition* b = iodPartitionCreate(disk2, IODNoPartition, "B", 300, 50, &message);
  ASSERT_TRUE(a && b) << takeMessage(message);
  iodReleasePartition(a);
  iodReleasePartition(b);
  iodReleaseDevice(disk2);

  IODescrBuffer first;
  db.describe(&first);
  db.reopen();
  IODescrBuffer second;
  db.describe(&second);
  // The fixture has rewound both buffers, so length is 0 here and the whole capacity is compared,
  // padding included.
  ASSERT_EQ(first.capacity, second.capacity);
  EXPECT_EQ(bytesOf(first, first.capacity), bytesOf(second, second.capacity));
  iodBufferFree(&first);
  iodBufferFree(&second);

  IODevice* found = iodFindDevice(db.driver(), "disk2");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(iodDeviceCapacity(found), 1000u);
  IODevicePartition* again = iodFindPartition(found, "B");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(iodPartitionNumber(again), 1);
  EXPECT_EQ(iodPartitionBase(again), 300u);
  EXPECT_EQ(iodPartitionCapacity(again), 50u);
  // The last partition is the one placed highest on the device, not the one with the highest
  // number: B starts at 300 with number 1, A at 100 with number 9.
  EXPECT_EQ(iodDeviceLastPartition(found), 1);
  iodReleasePartition(again);
  iodReleaseDevice(found);
  EXPECT_EQ(iodTotalCapacity(db.driver()), 6000u);
}

TEST(DeviceDescription, ShortAndDamagedStreams) {
  // Without the final 0 byte the reader sees a zero byte past the end.
  DriverFixture source(5000);
  IODescrBuffer full;
  source.describe(&full);
  struct Case {
    const char* what;
    uint32_t keep;  // stored bytes of the description
    std::string message;  // "" when readable
  };
  // The lengths follow the 49-byte layout for the names SYSTEM and Sales. 48 drops only the
  // closing zero, 46 also drops the FFFF marker, and 30 stops right after the partition's name, so
  // its base and capacity are gone and the size is refused as too small.
  const Case cases[] = {
      {"whole", 49, ""},
      {"final zero missing", 48, ""},
      {"end of partitions missing", 46, "The device description is truncated"},
      {"cut inside a partition entry", 30, "Partition size is less than minimum size of 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    std::string path = dir.file("Sales");
    ksfClose(ksfOpen(path.c_str(), 0, 1));
    IODescrBuffer reader;
    iodBufferInit(&reader, nullptr);
    // Space must be reserved before the copy. The copy doesn't move the buffer's length, so the
    // driver starts reading at the first byte.
    iodBufferReserve(&reader, c.keep);
    memcpy(reader.bytes, full.bytes, c.keep);
    char* message = nullptr;
    IODriver* driver = IOPlainDriverCreate(nullptr, nullptr, path.c_str(), &reader, &message);
    std::string text = takeMessage(message);
    // A driver is expected exactly when no message is, so a refusal without a text fails as much
    // as a text beside a working driver.
    EXPECT_EQ(driver != nullptr, c.message.empty()) << text;
    EXPECT_EQ(text, c.message);
    if (driver) IODriverRelease(driver);
    iodBufferFree(&reader);
  }
  iodBufferFree(&full);
}

// Partition rules on a second device of 1000 blocks, fresh for each case.
struct PartitionCase {
  const char* what;
  std::function<bool(IODevice*, char**)> operation;
  std::string message;  // "" when the operation succeeds
};

// Creates a partition with the lowest free number and returns a reference the caller must release.
// A failure is recorded but doesn't stop the test, so the result can be null.
IODevicePartition* make(IODevice* device, const char* name, uint64_t base, uint64_t capacity) {
  char* message = nullptr;
  IODevicePartition* partition = iodPartitionCreate(device, IODNoPartition, name, base, capacity, &message);
  EXPECT_NE(partition, nullptr) << takeMessage(message);
  return partition;
}

// Releasing gives up only this reference; the partition stays entered on the device and keeps its
// area. A refusal text is left in message for the caller.
bool create(IODevice* device, uint64_t base, uint64_t capacity, char** message) {
  IODevicePartition* partition = iodPartitionCreate(device, IODNoPartition, "N", base, capacity, message);
  if (partition) iodReleasePartition(partition);
  return partition != nullptr;
}

// [100, 200) "A" and [300, 400) "B", then op on A.
std::function<bool(IODevice*, char**)> onA(std::function<bool(IODevicePartition*, char**)> op) {
  return [op](IODevice* device, char** message) {
    IODevicePartition* a = make(device, "A", 100, 100);
    IODevicePartition* b = make(device, "B", 300, 100);
    bool ok = op(a, message);
    iodReleasePartition(a);
    iodReleasePartition(b);
    return ok;
  };
}

TEST(DevicePartitions, Rules) {
  // Tries a new partition of the given area beside A and B. Areas are half open: base 200 with
  // capacity 100 covers 200 to 299 and fits exactly between them, while base 150 with capacity 100
  // runs to 249 and hits A.
  auto withAB = [](uint64_t base, uint64_t capacity) {
    return onA([base, capacity](IODevicePartition* a, char** message) {
      return create(a->device, base, capacity, message);
    });
  };
  // Wraps a change to A and checks where A ends up. The expected base and capacity count only when
  // the change succeeds; after a refusal A must still be at 100 with 100 blocks, so refused cases
  // pass 0, 0 as unused values.
  auto end = [](uint64_t expectBase, uint64_t expectCapacity, std::function<bool(IODevicePartition*, char**)> op) {
    return onA([=](IODevicePartition* a, char** message) {
      bool ok = op(a, message);
      if (ok) {
        EXPECT_EQ(iodPartitionBase(a), expectBase);
        EXPECT_EQ(iodPartitionCapacity(a), expectCapacity);
      } else {
        EXPECT_EQ(iodPartitionBase(a), 100u) << "a refused change leaves the partition";
        EXPECT_EQ(iodPartitionCapacity(a), 100u);
      }
      return ok;
    });
  };
  // Several rows pin the order of checks. 0x7FFFFFFFFF blocks also exceed the device, yet the
  // representation text must come first. Base UINT64_MAX - 5 plus 10 wraps around to 4, which
  // would look like a valid end if base and capacity were simply added. An area covering both
  // neighbours is reported against A, the lower one.
  const PartitionCase cases[] = {
      {"minimum size", [](IODevice* d, char** m) { return create(d, 0, 10, m); }, ""},
      {"below minimum", [](IODevice* d, char** m) { return create(d, 0, 9, m); },
       "Partition size is less than minimum size of 10"},
      {"representation first", [](IODevice* d, char** m) { return create(d, 0, 0x7FFFFFFFFFull, m); },
       "Partition size exceeds available representation"},
      {"larger than the device", [](IODevice* d, char** m) { return create(d, 0, 1001, m); },
       "Partition size exceeds the size of the device"},
      {"ends at the device's end", [](IODevice* d, char** m) { return create(d, 990, 10, m); }, ""},
      {"one past the device's end", [](IODevice* d, char** m) { return create(d, 991, 10, m); },
       "Partition area exceeds the capacity of the device"},
      {"base past the device", [](IODevice* d, char** m) { return create(d, 1001, 10, m); },
       "Partition area exceeds the capacity of the device"},
      {"base that would wrap the end", [](IODevice* d, char** m) { return create(d, UINT64_MAX - 5, 10, m); },
       "Partition area exceeds the capacity of the device"},
      {"between two, touching both", withAB(200, 100), ""},
      {"overlapping the first", withAB(150, 100), "The partition overlaps with A"},
      {"covering both", withAB(50, 400), "The partition overlaps with A"},
      {"inside the second", withAB(310, 10), "The partition overlaps with B"},
      {"same name on the device", onA([](IODevicePartition* a, char** m) {
         // Base 500 is free, so only the name can be the cause of the refusal.
         IODevicePartition* p = iodPartitionCreate(a->device, IODNoPartition, "B", 500, 10, m);
         return p != nullptr;
       }),
       "The partition name is not unique"},
      {"number already defined", [](IODevice* d, char** m) {
         // Number 0 belongs to the system partition on the first device, so numbers are unique
         // across the whole driver and not per device.
         return iodPartitionCreate(d, 0, "X", 0, 10, m) != nullptr;
       },
       "Partition already defined"},
      {"move the base up", end(150, 50, [](IODevicePartition* a, char** m) {
         // Changing only the base keeps the end fixed at 200: base 150 leaves 50 blocks, and base
         // 50 in the next case gives 150.
         return iodPartitionSetBaseAddress(a, 150, m);
       }), ""},
      {"move the base down into free space", end(50, 150, [](IODevicePartition* a, char** m) {
         return iodPartitionSetBaseAddress(a, 50, m);
       }), ""},
      {"move leaving nine blocks", end(0, 0, [](IODevicePartition* a, char** m) {
         return iodPartitionSetBaseAddress(a, 195, m);
       }), "Resulting partition size is less than minimum size of 10"},
      {"move past the end", end(0, 0, [](IODevicePartition* a, char** m) {
         // Base 201 is beyond the fixed end at 200, so no blocks are left. This has its own text,
         // apart from the one for a partition that is merely too small.
         return iodPartitionSetBaseAddress(a, 201, m);
       }), "The change of base address results in a zero partition size"},
      {"grow into the neighbour", end(0, 0, [](IODevicePartition* a, char** m) {
         // Growing to 250 would cover 100 to 349 and run into B at 300. With 200 blocks, as in the
         // next case, the last one is 299 and the two only touch.
         return iodPartitionSetCapacity(a, 250, m);
       }), "The resulting partition overlaps with B"},
      {"grow to touch the neighbour", end(100, 200, [](IODevicePartition* a, char** m) {
         return iodPartitionSetCapacity(a, 200, m);
       }), ""},
      {"shrink below minimum", end(0, 0, [](IODevicePartition* a, char** m) {
         return iodPartitionSetCapacity(a, 9, m);
       }), "Resulting partition size is less than minimum size of 10"},
      {"grow beyond the device", end(0, 0, [](IODevicePartition* a, char** m) {
         // The new area would cover B as well, but the size is compared with the device before
         // overlaps are looked for.
         return iodPartitionSetCapacity(a, 1001, m);
       }), "Resulting partition size exceeds the size of the device"},
      {"move and resize", end(500, 500, [](IODevicePartition* a, char** m) {
         // Base and capacity change in one step, and 500 + 500 ends exactly at the device's 1000
         // blocks.
         return iodPartitionSetBaseAddressAndCapacity(a, 500, 500, m);
       }), ""},
      {"move the base outside", end(0, 0, [](IODevicePartition* a, char** m) {
         return iodPartitionSetBaseAddressAndCapacity(a, 1001, 10, m);
       }), "The base is outside the capacity of the device"},
      // A changed partition must end inside the device, as a new one must.
      {"resize past the device's end", end(0, 0, [](IODevicePartition* a, char** m) {
         // A first moves to 900, clear of B, so that growing it to 150 breaks only the device's
         // end: 900 + 150 is 1050.
         iodPartitionSetBaseAddressAndCapacity(a, 900, 100, m);
         bool ok = iodPartitionSetCapacity(a, 150, m);
         // Puts A back where it started, because the surrounding check expects base 100 and
         // capacity 100 after a refusal.
         if (!ok) iodPartitionSetBaseAddressAndCapacity(a, 100, 100, nullptr);
         return ok;
       }), "Partition area exceeds the capacity of the device"},
      {"move and resize past the device's end", end(0, 0, [](IODevicePartition* a, char** m) {
         return iodPartitionSetBaseAddressAndCapacity(a, 950, 100, m);
       }), "Partition area exceeds the capacity of the device"},
      {"move and resize onto the neighbour", end(0, 0, [](IODevicePartition* a, char** m) {
         // 350 to 449 overlaps B, which covers 300 to 399, although the area lies well inside the
         // device.
         return iodPartitionSetBaseAddressAndCapacity(a, 350, 100, m);
       }), "The resulting partition overlaps with B"},
  };
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for every row: created partitions stay on the device after their references
    // are released and would get in the way of the next row.
    DriverFixture db(5000);
    IODevice* device = db.addDevice("disk2", 1000);
    ASSERT_NE(device, nullptr);
    char* message = nullptr;
    bool ok = c.operation(device, &message);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(takeMessage(message), c.message);
    iodReleaseDevice(device);
  }
}

TEST(DevicePartitions, NumbersAndTableGrowth) {
  DriverFixture db(5000);
  IODevice* device = db.addDevice("disk2", 100000);
  IODriver* driver = db.driver();
  // Creates a ten-block partition and returns the number it got. The name is built from the base,
  // so bases must differ between calls. A failure returns 0, which can't pass for an expected
  // number because the system partition holds it.
  auto at = [&](uint16_t number, uint64_t base) {
    char* message = nullptr;
    std::string name = "P" + std::to_string(base);
    IODevicePartition* p = iodPartitionCreate(device, number, name.c_str(), base, 10, &message);
    EXPECT_NE(p, nullptr) << takeMessage(message);
    uint16_t got = p ? iodPartitionNumber(p) : 0;
    if (p) iodReleasePartition(p);
    return got;
  };
  EXPECT_EQ(iodPartitionCount(driver), 7u);
  EXPECT_EQ(at(1, 0), 1);
  EXPECT_EQ(at(3, 10), 3);
  // 0, 1 and 3 are taken, so the gap at 2 is filled before 4.
  EXPECT_EQ(at(IODNoPartition, 20), 2) << "lowest empty slot";
  for (uint16_t n = 4; n <= 6; ++n) EXPECT_EQ(at(IODNoPartition, 10u * n + 100), n);
  EXPECT_EQ(iodPartitionCount(driver), 7u);
  // Slots 0 to 6 are all in use now, so the next number is 7 and the table grows to 7 + 7 = 14.
  EXPECT_EQ(at(IODNoPartition, 500), 7) << "a full table gives its capacity";
  EXPECT_EQ(iodPartitionCount(driver), 14u);
  // An explicit number beyond the table enlarges it to that number plus 7, here 27, leaving 8 to
  // 19 empty.
  EXPECT_EQ(at(20, 600), 20);
  EXPECT_EQ(iodPartitionCount(driver), 27u);

  // Same name on another device is fine; the device list grows by 7 too.
  IODevice* disk3 = db.addDevice("disk3", 1000);
  char* message = nullptr;
  IODevicePartition* twin = iodPartitionCreate(disk3, IODNoPartition, "P0", 0, 10, &message);
  EXPECT_NE(twin, nullptr) << takeMessage(message);
  // The first added device now has eight partitions, 1 to 7 and 20, one more than a list of seven
  // slots can hold.
  EXPECT_EQ(device->partitionSlotCapacity, 14u);

  // Removing gives the number back.
  iodPartitionRemove(twin);
  // The twin had number 8, the lowest free one. Removal takes it off the device and empties its
  // slot at once, while the test's own reference still has to be released.
  EXPECT_EQ(disk3->partitionCount, 0u);
  iodReleasePartition(twin);
  EXPECT_EQ(iodGetPartition(driver, 8), nullptr);
  EXPECT_EQ(at(IODNoPartition, 700), 8);
  iodReleaseDevice(disk3);
  iodReleaseDevice(device);
}

TEST(DevicePartitions, RemovingWithAStaleNumberIsFatal) {
  DriverFixture db(5000);
  IODevice* device = db.addDevice("disk2", 1000);
  IODevicePartition* p = make(device, "A", 0, 10);
  // The number is changed in the child process, which is the one that aborts, so the parent's
  // partition keeps its real number and can be released normally. Slot 5 does not hold this
  // partition, which is what the removal check detects.
  auto result = qvtest::RunInChild([&] {
    p->number = 5;
    iodPartitionRemove(p);
  });
  EXPECT_TRUE(result.killedBy(SIGABRT));
  EXPECT_NE(result.err.find("Bug check: iodPartitionRemove: Wrong partition id"), std::string::npos) << result.err;
  iodReleasePartition(p);
  iodReleaseDevice(device);
}

TEST(Devices, AddFindAndRemove) {
  DriverFixture db(5000);
  IODriver* driver = db.driver();
  IODevice* disk2 = db.addDevice("disk2", 1000);
  ASSERT_NE(disk2, nullptr);
  EXPECT_EQ(std::string(disk2->fullPath), db.file("disk2")) << "a relative path is taken beside the database";
  char* stored = iodDevicePath(disk2);
  EXPECT_STREQ(stored, "disk2");
  ksZoneFree(nullptr, stored);
  EXPECT_EQ(disk2->tableIndex, 1u);

  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Rows differ in the stage that refuses them: the name, the path compared with known devices,
  // opening the file, and locking it. The last one names the database file itself, which the open
  // driver keeps locked. The endings of the last two texts are the system's own error strings.
  const Case refusals[] = {
      {"disk2", "elsewhere", "Duplicate device name"},
      {"SYSTEM", db.file("other"), "Duplicate device name"},
      {"disk3", "disk2", "Device path is already used by device disk2"},
      {"disk4", "no/such/folder", "Cannot open device " + db.file("no/such/folder") + ": No such file or directory"},
      {"disk5", db.path(), "A server is already running for " + db.path() +
                               ". Cannot lock file : Resource temporarily unavailable"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    char* message = nullptr;
    EXPECT_EQ(iodDeviceAdd(driver, c.name, db.path().c_str(), c.path.c_str(), true, 10, &message), nullptr);
    EXPECT_EQ(takeMessage(message), c.message);
  }
  EXPECT_EQ(iodFindDevice(driver, "nobody"), nullptr);

  char* message = nullptr;
  IODevicePartition* p = make(disk2, "A", 0, 10);
  // A device with partitions must be refused and its file left in place. Releasing the partition
  // wouldn't be enough to unblock it; it has to be removed first.
  EXPECT_FALSE(iodDeviceRemove(disk2, &message));
  EXPECT_EQ(takeMessage(message), "The device has active partitions");
  EXPECT_TRUE(ksfExists(db.file("disk2").c_str()));
  iodPartitionRemove(p);
  iodReleasePartition(p);
  EXPECT_TRUE(iodDeviceRemove(disk2, &message));
  EXPECT_FALSE(ksfExists(db.file("disk2").c_str())) << "an empty plain-file device is deleted";
  // The slot is emptied by the removal even though the test still holds a reference to the device.
  EXPECT_EQ(iodGetDevice(driver, 1), nullptr);
  iodReleaseDevice(disk2);
  IODevice* reused = db.addDevice("disk6", 10);
  EXPECT_EQ(reused->tableIndex, 1u) << "the first empty slot is taken";
  iodReleaseDevice(reused);
}

TEST(Devices, CapacityChanges) {
  DriverFixture db(5000);
  IODevice* device = db.addDevice("disk2", 1000);
  IODevicePartition* a = make(device, "A", 100, 100);
  IODevicePartition* b = make(device, "B", 300, 100);
  struct Case {
    uint64_t capacity;
    std::string message;
  };
  // The rows build on each other. After growing to 2000, 399 is refused because B ends at 400, and
  // 400 is accepted since B then ends exactly at the edge. 150 would cut both partitions, and A is
  // the one reported.
  const Case cases[] = {
      {2000, ""}, {399, "Partition B occupies area above new capacity"}, {400, ""},
      {150, "Partition A occupies area above new capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    const uint64_t before = iodDeviceCapacity(device);
    char* message = nullptr;
    EXPECT_EQ(iodDeviceSetCapacity(device, c.capacity, &message), c.message.empty());
    EXPECT_EQ(takeMessage(message), c.message);
    // A refused change must leave the capacity of the previous row: 2000 after 399, and 400 after
    // 150.
    EXPECT_EQ(iodDeviceCapacity(device), c.message.empty() ? c.capacity : before);
  }
  char* message = nullptr;
  EXPECT_TRUE(iodDeviceIsTruncatable(device, &message));
  EXPECT_EQ(iodDeviceLastPartition(device), iodPartitionNumber(b));
  iodReleasePartition(a);
  iodReleasePartition(b);
  iodReleaseDevice(device);
}

}  // namespace

namespace {

// A restore reads a backup's description into a new database: devices after
// the first are made empty beside it, the system partition is not entered
// again; reading with define off only moves past the description.
TEST(DeviceDescription, RestoreAndReadingPast) {
  DriverFixture source(5000);
  IODevice* disk2 = source.addDevice("disk2", 1000);
  char* message = nullptr;
  // Number 4 skips the lower free ones, so the check after the restore can tell a kept number from
  // a newly assigned one.
  IODevicePartition* a = iodPartitionCreate(disk2, 4, "A", 0, 100, &message);
  ASSERT_NE(a, nullptr) << takeMessage(message);
  iodReleasePartition(a);
  iodReleaseDevice(disk2);
  IODescrBuffer backup;
  iodBufferInit(&backup, nullptr);
  iodWriteDescription(source.driver(), &backup);
  iodPutU16(&backup, 0x1234);  // what follows: the disk-zone description
  // Rewinds the buffer, so the restore reads from the first byte of what was just written.
  backup.length = 0;

  DriverFixture target(5000);
  // Something stale where the restored device will be made.
  FILE* stale = fopen(target.file("disk2").c_str(), "w");
  fputs("stale", stale);
  fclose(stale);
  ASSERT_TRUE(iodReadDescription(target.driver(), target.path().c_str(), &backup, true, true, &message))
      << takeMessage(message);
  EXPECT_EQ(iodGetU16(&backup), 0x1234) << "the reader stops right after the description";
  IODevice* restored = iodFindDevice(target.driver(), "disk2");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(iodDeviceCapacity(restored), 1000u);
  EXPECT_EQ(iotest::readFileAt(target.file("disk2"), 0, 10), "") << "made empty";
  // The partition must come back under number 4 and belong to the restored device, not to the
  // target's first one.
  IODevicePartition* again = iodGetPartition(target.driver(), 4);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(iodPartitionDevice(again), restored);
  IODevicePartition* system = iodGetPartition(target.driver(), 0);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(iodPartitionCapacity(system), 5000u);
  for (IODevicePartition* p : {again, system}) iodReleasePartition(p);
  iodReleaseDevice(restored);

  // The first read moved the position past the description and the marker, so it is rewound for
  // the second pass.
  backup.length = 0;
  DriverFixture other(5000);
  ASSERT_TRUE(iodReadDescription(other.driver(), other.path().c_str(), &backup, false, false, &message));
  // Even when nothing is entered, the reader has to consume exactly the same bytes, or whatever
  // follows in the stream would be misread.
  EXPECT_EQ(iodGetU16(&backup), 0x1234);
  EXPECT_EQ(iodFindDevice(other.driver(), "disk2"), nullptr) << "define off enters nothing";
  iodBufferFree(&backup);
}

}  // namespace

namespace {

TEST(Devices, KindsOfDeviceFiles) {
  DriverFixture db(5000);
  char* message = nullptr;
  // Capacity 0 with the create flag asks the device: for a plain file, the
  // blocks of its volume.
  IODevice* asked = iodDeviceAdd(db.driver(), "asked", db.path().c_str(), "asked", true, 0, &message);
  ASSERT_NE(asked, nullptr) << takeMessage(message);
  // Capacity is counted in blocks, so it is compared with the block count of the device's own open
  // file.
  EXPECT_EQ(iodDeviceCapacity(asked), static_cast<uint64_t>(ksfBlockCount(iodDeviceFile(asked))));
  EXPECT_GT(iodDeviceCapacity(asked), 0u);
  EXPECT_TRUE(iodDeviceIsTruncatable(asked, &message));

  // A device that is not a regular file is neither cut nor deleted.
  IODevice* null = iodDeviceAdd(db.driver(), "null", db.path().c_str(), "/dev/null", true, 100, &message);
  ASSERT_NE(null, nullptr) << takeMessage(message);
  EXPECT_FALSE(iodDeviceIsTruncatable(null, &message));
  EXPECT_EQ(takeMessage(message), "Device is not a truncatable file");
  // Removal succeeds although the file can't be deleted: the device only leaves the driver, and
  // /dev/null must still exist afterwards.
  EXPECT_TRUE(iodDeviceRemove(null, &message));
  EXPECT_TRUE(ksfExists("/dev/null"));
  iodReleaseDevice(null);
  iodReleaseDevice(asked);
}

}  // namespace
