// The statements that change the storage layout: devices, partitions, disk
// zones and the zone a table or an index lives in. Each production is
// entered after the words its comment names, reads the rest of its statement
// and returns the statement's node, or null after an error that leaves no
// statement to build. A word that is missing is expected-word error 438 with
// that word (or the words that could stand there).
//
// Nodes (slots from 1; names are identifiers, values value expressions):
//   292 ADD DEVICE                     1 name, 2 path, 3 size or null
//   303 ALTER DEVICE                   1 name, 2 size
//   293 DROP DEVICE                    1 name, 2 behaviour (0, 1, -1 none)
//   294 CREATE PARTITION               1 name, 2 device, 3 base, 4 size
//   295 ALTER PARTITION                1 name, 2 base or null, 3 size or null
//   296 DROP PARTITION                 1 name, 2 behaviour
//   297 CREATE DISK ZONE               1 name, 2 partition names or null
//   298 ALTER DISK ZONE ADD PARTITION  1 zone, 2 partition names
//   299 ALTER DISK ZONE DROP PARTITION 1 zone, 2 partition names, 3 behaviour
//   304 DROP DISK ZONE                 1 name (null after error 438 "ZONE"), 2 behaviour
//   300 ALTER TABLE SET DISK ZONE      1 table, 2 zone or null for DEFAULT, 3 parts or null
//   301 ALTER INDEX SET DISK ZONE      1 index, 2 zone or null for DEFAULT
// A part of 300 is a kind 107 node: 1 its code, 2 for COLUMN the column name.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_DROP_DEVICE = 293,
  QVNODE_CREATE_PARTITION = 294,
  QVNODE_ALTER_PARTITION = 295,
  QVNODE_DROP_PARTITION = 296,
  QVNODE_CREATE_DISK_ZONE = 297,
  QVNODE_DISK_ZONE_ADD_PARTITION = 298,
  QVNODE_DISK_ZONE_DROP_PARTITION = 299,
  QVNODE_SET_TABLE_DISK_ZONE = 300,
  QVNODE_SET_INDEX_DISK_ZONE = 301,
  QVNODE_ALTER_DEVICE = 303,
  QVNODE_DROP_DISK_ZONE = 304,
  QVNODE_DISK_ZONE_PART = 107,
};

// Codes of the parts of ALTER TABLE ... SET DISK ZONE ... FOR.
enum : int32_t {
  QVZONE_PART_DATA = 1,
  QVZONE_PART_VARYING = 2,
  QVZONE_PART_INDEX = 4,
  QVZONE_PART_BLOB = 8,
  QVZONE_PART_CLOB = 16,
  QVZONE_PART_COLUMN = 32,
};
// The word of a part code ("DATA", ... "COLUMN"); null for any other code.
const char* qvparseDiskZonePartName(int32_t code);

IL1Atom* qvparseCreatePartition(QVExecuteContext* context);  // after CREATE PARTITION
IL1Atom* qvparseCreateDiskZone(QVExecuteContext* context);   // after CREATE DISK
IL1Atom* qvparseAlterDevice(QVExecuteContext* context);      // after ALTER DEVICE
IL1Atom* qvparseAlterDiskZone(QVExecuteContext* context);    // after ALTER DISK
IL1Atom* qvparseAlterPartition(QVExecuteContext* context);   // after ALTER PARTITION
// After ALTER TABLE name SET DISK and ALTER INDEX name SET DISK.
IL1Atom* qvparseSetTableDiskZone(QVExecuteContext* context, IL1Atom* table);
IL1Atom* qvparseSetIndexDiskZone(QVExecuteContext* context, IL1Atom* index);
IL1Atom* qvparseDropDevice(QVExecuteContext* context);     // after DROP DEVICE
IL1Atom* qvparseDropPartition(QVExecuteContext* context);  // after DROP PARTITION
IL1Atom* qvparseDropDiskZone(QVExecuteContext* context);   // after DROP DISK
IL1Atom* qvparseDropTrigger(QVExecuteContext* context);    // after DROP TRIGGER
