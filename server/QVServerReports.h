// The two report tables a query may name like catalogue tables: the
// activity counters (ACTIVITY_REPORT) and the disk zones of every stored
// table (DISK_ZONE_USAGE_TABLES). Each is made on demand as a temporary
// table of the asking transaction and belongs to it; both run on that
// transaction's thread (the counters are read with relaxed atomics, so a
// report taken while statements run may miss the latest counts).
#pragma once

#include <cstdint>

struct QVServer;
struct QVTTransaction;

// ACTIVITY_REPORT: 1440 rows of seven INT columns (hour, minute, the five
// class counters of that minute), in order of hour and minute. The table
// id, or -1 when it cannot be made.
int32_t qvsrvActivityReportTable(QVServer* server, QVTTransaction* transaction);
// DISK_ZONE_USAGE_TABLES: for every TABLES row naming a storage table that
// opens, (catalog key, schema key, table key, table name, table zone,
// value-store zone, large-object zone, index zone), in TABLES order. The
// table id, or -1 when TABLES cannot be opened or the table made.
int32_t qvsrvDiskZoneUsageTable(QVServer* server, QVTTransaction* transaction);
