// A driver kind for crash tests. It fills the same ten slots as the plain
// file driver, over the same devices, but a write only becomes pending: it
// reaches the device file when a sync flushes it. Every device write, flush,
// description write and truncation is an event in a log, numbered from 0.
// At a chosen event (or at once) the driver "crashes": each pending write is
// written, dropped or has its 512-byte sectors garbled, optionally in another
// order, as a power cut may leave a disk. From then on nothing reaches the
// files any more, while the process above keeps its view (reads still see
// what it wrote), so it can run on until the test stops it; the test then
// releases everything and reopens the files with any driver.
//
// Use:
//   DriverFixture db(capacity, iotest::IOTestDriverCreate);   // or pass the
//   IOTestDriver& t = iotest::testDriverOf(db.driver());      // maker to a seam
//   t.crashAt(k, iotest::CrashPlan::powerLoss(seed));
//   ... work ...;  t.crashed(), t.syncsCompleted(), t.events()
//
// A dry run without a crash point gives eventCount(), from which crash
// points are chosen. The driver is safe to use from several threads; its
// mutex comes after the descriptor mutex and before the table mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IODriver.h"

namespace iotest {

enum class EventKind {
  Write,        // a write slot call, now pending
  Flush,        // pending writes made durable (the two flushes of a sync)
  Description,  // the system description written by a sync, now pending
  Truncate,     // a device file cut by a sync
};

struct Event {
  EventKind kind;
  uint32_t device;    // table index (Flush: 0)
  uint64_t position;  // byte position on the device (Truncate: new length)
  uint64_t length;    // bytes
  IOBlockIndex index; // as passed to the slot (Flush, Truncate: IONilIndex)
  uint64_t sync;      // number of the sync this event belongs to or follows
};

struct PendingWrite {
  uint32_t device;
  int file;
  uint64_t position;
  std::string bytes;
  uint64_t event;  // its event number
};

enum class SectorFate { Written, Dropped, Garbled };

// What happens to the pending writes at the crash.
struct CrashPlan {
  // Fate of sector s (0-based) of a pending write.
  std::function<SectorFate(const PendingWrite& write, size_t sector)> fate;
  // Apply the pending writes in a shuffled order (seeded), so an older write
  // to a sector may land after a newer one.
  bool reorder = false;
  uint64_t seed = 0;

  // A killed process: the system keeps every write, in order.
  static CrashPlan processCrash();
  // Every pending write lost.
  static CrashPlan dropAll();
  // A power cut: per write, written, dropped or torn (each sector written,
  // dropped or garbled), and reordered.
  static CrashPlan powerLoss(uint64_t seed);
};

struct IOTestDriverState;

struct IOTestDriver : IODriver {
  IOTestDriverState* state;

  // Crash instead of carrying out event number event (and everything after).
  void crashAt(uint64_t event, CrashPlan plan);
  void crashNow(CrashPlan plan);
  bool crashed() const;
  uint64_t eventCount() const;
  std::vector<Event> events() const;
  // Syncs that ran to their end before the crash: their commits must
  // survive. The sync under way at the crash may or may not have made its
  // description durable (look at the events), and later ones did nothing.
  uint64_t syncsCompleted() const;
  size_t pendingCount() const;

  // One device step of a sync on its own, for a driver kind that orders the
  // steps itself: every pending write made durable (a Flush event), then
  // the listed files cut (Truncate events). The list is consumed.
  bool flush(IODTruncation* truncations);
};

// Same shape as IOPlainDriverCreate.
IODriver* IOTestDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                             char** error);
// The test driver behind a driver made by IOTestDriverCreate.
IOTestDriver& testDriverOf(IODriver* driver);

// A test driver on the devices of another driver (sharing its tables, owning
// none of them), to sit under a driver kind whose own thread moves the bytes
// (the raw-device driver's device steps). Freed with IOTestDriverFree after
// the other driver's last transfer, never released.
IOTestDriver* IOTestDriverOver(IODriver* devices);
void IOTestDriverFree(IOTestDriver* driver);
// A test driver over a raw-device driver's devices that carries out its I/O
// thread's device steps from now on (made before the first transfer): writes
// stay pending until a flush, and a crash writes, drops or garbles what is
// pending. Freed with IOTestDriverFree after the raw driver's close.
IOTestDriver* IOTestDriverUnderRaw(IODriver* rawDriver);

const char* eventKindName(EventKind kind);

// Folder entries across a power cut. While one lives it stands in for the
// storage's folder sync (iodSyncFolder): a sync of the watched folder
// records the names it then holds, the entries the disk has. powerCut()
// removes every file of the folder that no sync recorded, as a power cut
// loses the entries of files whose folder was never synced after their
// creation. One at a time; not for use from several threads.
class FolderCut {
 public:
  explicit FolderCut(const std::string& folder);
  ~FolderCut();
  FolderCut(const FolderCut&) = delete;
  FolderCut& operator=(const FolderCut&) = delete;
  int syncs() const { return syncs_; }
  // The names removed.
  std::vector<std::string> powerCut();

 private:
  static bool record(const char* path);
  std::vector<std::string> names() const;
  std::string folder_;
  std::vector<std::string> durable_;
  int syncs_ = 0;
  bool (*original_)(const char* path);
};

}  // namespace iotest
