/*
 * Simulates a disk that can lose or damage unflushed writes, so tests can stop a storage driver at
 * a chosen point and inspect what is left in the files. Writes go into a pending list and a sector
 * overlay; a flush applies the list to the files in order, while a crash applies it as a CrashPlan
 * dictates and blocks further file changes. Reads look in the overlay first, then in the file. All
 * of this lives in one state object under one mutex, and an event counter decides when an armed
 * crash fires. The same machinery can serve as the device steps of a raw driver, and a separate
 * folder watcher does the like for directory entries.
 */
#include "IOTestDriver.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <random>
#include <utility>

#include "IOPlainDriver.h"
#include "IORawDriver.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSZone.h"

namespace iotest {

// Shared by the slots and the public methods, which take the mutex. The helpers that receive a
// state reference expect it to be held already; the mutex is not recursive, so they must not lock
// it again.
struct IOTestDriverState {
  mutable std::mutex mutex;
  std::vector<Event> log;
  std::vector<PendingWrite> pending;
  // The latest bytes of every pending sector, keyed by (device, position):
  // what reads see over the files. After a crash it keeps the view of the
  // process that crashed, and takes its later writes.
  std::map<std::pair<uint32_t, uint64_t>, std::string> overlay;
  // Set once by crash() and not cleared again. From then on happen() refuses events, so nothing
  // more is logged, queued or written to the files.
  bool crashed = false;
  bool crashArmed = false;
  uint64_t crashEvent = 0;
  CrashPlan plan;
  uint64_t syncs = 0;
  uint64_t syncsCompleted = 0;
  IODriver* devices = nullptr;  // whose tables place blocks; NULL: the driver's own
};

namespace {

constexpr uint64_t kSector = IOBlockSize;

// Unchecked cast: valid because fillSlots installs these slots only on an IOTestDriver.
IOTestDriver* test(IODriver* driver) { return static_cast<IOTestDriver*>(driver); }

void writeFile(int file, const void* bytes, uint64_t length, uint64_t position) {
  // A short write counts as a failure too, since a partly written block would spoil the simulated
  // outcome.
  if (pwrite(file, bytes, length, static_cast<off_t>(position)) != static_cast<ssize_t>(length))
    ksBugCheck("test driver: write at %" PRIx64 " failed", position);
}

void applyInOrder(IOTestDriverState& s) {
  for (const PendingWrite& w : s.pending) writeFile(w.file, w.bytes.data(), w.bytes.size(), w.position);
  // The files now hold these bytes, so reads no longer need the overlay. Pending and overlay must
  // be emptied together, or a later direct read and the overlay could disagree.
  s.pending.clear();
  s.overlay.clear();
}

void crash(IOTestDriverState& s) {
  // Shuffles indices rather than the writes themselves, so each write keeps its event number and
  // its fate does not depend on its place in the order.
  std::vector<size_t> order(s.pending.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // One generator drives the shuffle and then the garbage bytes, so the same seed and pending list
  // give the same files again.
  std::mt19937_64 random(s.plan.seed ^ 0x5EEDF00Dull);
  if (s.plan.reorder) std::shuffle(order.begin(), order.end(), random);
  for (size_t i : order) {
    const PendingWrite& w = s.pending[i];
    // The fate is asked per sector, so one write can end up torn. This assumes whole sectors: with
    // a sector of 512 bytes, a write of 1536 bytes at 4096 gives sectors 0, 1 and 2 at 4096, 4608
    // and 5120.
    for (size_t sector = 0; sector * kSector < w.bytes.size(); ++sector) {
      const uint64_t position = w.position + sector * kSector;
      switch (s.plan.fate(w, sector)) {
        case SectorFate::Written:
          writeFile(w.file, w.bytes.data() + sector * kSector, kSector, position);
          break;
        case SectorFate::Dropped:
          break;
        case SectorFate::Garbled: {
          char garbage[kSector];
          for (char& c : garbage) c = static_cast<char>(random());
          writeFile(w.file, garbage, kSector, position);
          break;
        }
      }
    }
  }
  // Only the pending list is emptied. The overlay stays, as the files may now lack bytes the
  // running process believes it wrote.
  s.pending.clear();
  s.crashed = true;
}

// Logs the event unless the crash point is reached, which crashes instead;
// false once crashed (the event is not carried out).
bool happen(IOTestDriverState& s, Event event) {
  if (s.crashed) return false;
  // The log size is the number the next event would get. With crashEvent 3, events 0, 1 and 2 are
  // logged and the fourth attempt crashes, leaving three entries in the log.
  if (s.crashArmed && s.log.size() >= s.crashEvent) {
    crash(s);
    return false;
  }
  event.sync = s.syncs;
  s.log.push_back(event);
  return true;
}

// Splits the bytes into overlay entries of one sector, replacing older ones at the same position.
// The length must be a multiple of kSector, because each entry copies a full sector from the
// source.
void remember(IOTestDriverState& s, uint32_t device, uint64_t position, const char* bytes, uint64_t length) {
  for (uint64_t done = 0; done < length; done += kSector)
    s.overlay[{device, position + done}] = std::string(bytes + done, kSector);
}

struct Place {
  int file;
  uint64_t position;
  uint32_t device;
};

// Turns a block index into file, byte position and device number. When the driver sits over
// another one, that driver's tables are used, as its own hold no devices.
Place place(IODriver* driver, IOBlockIndex index, const char* operation) {
  if (IODriver* devices = test(driver)->state->devices) driver = devices;
  Place p{};
  if (!iodBlockPosition(driver, index, &p.file, &p.position, &p.device))
    ksBugCheck("%s: Undefined partition %d", operation, indexPartition(index));
  return p;
}

void pend(IODriver* driver, IOTestDriverState& s, EventKind kind, const void* source, uint64_t length,
          IOBlockIndex index) {
  const Place p = place(driver, index, "IODWrite");
  const char* bytes = static_cast<const char*>(source);
  // happen() has just logged the event, so its number is the log size minus one. powerLoss derives
  // the fate from this number.
  if (happen(s, {kind, p.device, p.position, length, index, 0}))
    s.pending.push_back({p.device, p.file, p.position, std::string(bytes, length), s.log.size() - 1});
  // Done even when the event was refused, so that after a crash the process still reads back its
  // own later writes.
  remember(s, p.device, p.position, bytes, length);
}

int testRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  if (length % kSector) ksBugCheck("Illegal size");
  IOTestDriverState& s = *test(driver)->state;
  std::lock_guard<std::mutex> guard(s.mutex);
  const Place p = place(driver, index, "IODRead");
  char* bytes = static_cast<char*>(destination);
  // Works sector by sector because one read may cover both pending and already flushed sectors.
  for (uint64_t done = 0; done < length; done += kSector) {
    auto found = s.overlay.find({p.device, p.position + done});
    if (found != s.overlay.end()) {
      std::copy(found->second.begin(), found->second.end(), bytes + done);
      continue;
    }
    ssize_t got = pread(p.file, bytes + done, kSector, static_cast<off_t>(p.position + done));
    // As the plain driver: a block that was never written cannot be read.
    if (got != static_cast<ssize_t>(kSector))
      ksBugCheck("IODRead: failed %d %08" PRIx64 " %08" PRIx64 " vs %08" PRIx64, indexPartition(index),
                 indexBlock(index), length, done + (got > 0 ? static_cast<uint64_t>(got) : 0));
  }
  return 1;
}

int testWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  if (length % kSector) ksBugCheck("Illegal size");
  IOTestDriverState& s = *test(driver)->state;
  std::lock_guard<std::mutex> guard(s.mutex);
  pend(driver, s, EventKind::Write, source, length, index);
  return 1;
}

// Cuts the listed files (each a Truncate event) and frees the list.
void cut(IODriver* driver, IOTestDriverState& s, IODTruncation* truncations) {
  // Both callers flush just before this under the same lock, so when a cut is carried out no
  // pending write is left that could land beyond the new end and lengthen the file again.
  for (IODTruncation* t = truncations; t; t = t->next) {
    const uint64_t bytes = t->length << IOBlockShift;
    if (happen(s, {EventKind::Truncate, t->device->tableIndex, bytes, 0, IONilIndex, 0})) {
      if (ftruncate(t->file, static_cast<off_t>(bytes)) != 0) ksBugCheck("test driver: truncation failed");
      for (auto it = s.overlay.begin(); it != s.overlay.end();)
        it = it->first.first == t->device->tableIndex && it->first.second >= bytes ? s.overlay.erase(it) : ++it;
    }
  }
  // The list is released even after a crash, when no file was cut, since the caller has handed it
  // over.
  iodFreeTruncations(s.devices ? s.devices : driver, truncations);
}

// The plain driver's order: earlier writes durable, then the description,
// durable, then the cuts. A crash between any two steps keeps what the
// steps before made durable.
int testSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations) {
  IOTestDriverState& s = *test(driver)->state;
  std::lock_guard<std::mutex> guard(s.mutex);
  // Raised before the first flush so that all events of this sync carry its number. Two writes and
  // then a first sync with one truncation give: 0 and 1 writes (sync 0), 2 flush, 3 description, 4
  // flush, 5 truncate (sync 1). A crash at 3 leaves the old description in place; a crash at 4
  // lets the plan decide the new one's fate.
  ++s.syncs;
  if (happen(s, {EventKind::Flush, 0, 0, 0, IONilIndex, 0})) applyInOrder(s);
  pend(driver, s, EventKind::Description, description, length, index);
  if (happen(s, {EventKind::Flush, 0, 0, 0, IONilIndex, 0})) applyInOrder(s);
  cut(driver, s, truncations);
  // A crash in any step, the cuts included, leaves this sync uncounted.
  if (!s.crashed) ++s.syncsCompleted;
  // Success is reported after a crash too, so the process above runs on without noticing it.
  return 1;
}

uint64_t testSize(IODriver* driver) { return iodTotalCapacity(driver); }
int testClose(IODriver* driver) {
  delete test(driver)->state;
  test(driver)->state = nullptr;
  return 0;
}
uint64_t testMemorySize(IODriver*) { return sizeof(IOTestDriver); }

// Requires an IOTestDriver without a state, as the pointer is overwritten. testClose deletes what
// is allocated here.
void fillSlots(IOTestDriver* driver) {
  driver->state = new IOTestDriverState;
  driver->read = testRead;
  driver->hint = iofdHint;
  driver->write = testWrite;
  driver->sync = testSync;
  driver->size = testSize;
  driver->close = testClose;
  driver->memorySize = testMemorySize;
  driver->statistics = iofdStatistics;
  driver->setSyncCommit = iofdSetSyncCommit;
  driver->syncCommit = iofdSyncCommit;
}

}  // namespace

CrashPlan CrashPlan::processCrash() {
  CrashPlan plan;
  plan.fate = [](const PendingWrite&, size_t) { return SectorFate::Written; };
  return plan;
}

CrashPlan CrashPlan::dropAll() {
  CrashPlan plan;
  plan.fate = [](const PendingWrite&, size_t) { return SectorFate::Dropped; };
  return plan;
}

CrashPlan CrashPlan::powerLoss(uint64_t seed) {
  CrashPlan plan;
  plan.reorder = true;
  plan.seed = seed;
  // Decided from the seed and the write's event number, so a plan gives the
  // same outcome whatever order the fates are asked in.
  plan.fate = [seed](const PendingWrite& write, size_t sector) {
    // Built afresh on each call from seed and event number, so all sectors of one write draw the
    // same kind. The product may wrap, which is well defined for unsigned values.
    std::mt19937_64 writeRandom(seed * 0x9E3779B97F4A7C15ull + write.event);
    const uint64_t kind = writeRandom() % 3;
    if (kind == 0) return SectorFate::Written;
    if (kind == 1) return SectorFate::Dropped;
    // For a torn write, the second draw plus the sector number seeds a generator per sector, so
    // neighbouring sectors can differ.
    std::mt19937_64 sectorRandom(writeRandom() + sector);
    // Relies on SectorFate having exactly three values numbered 0 to 2; a change to that enum must
    // be matched here.
    return static_cast<SectorFate>(sectorRandom() % 3);
  };
  return plan;
}

void IOTestDriver::crashAt(uint64_t event, CrashPlan plan) {
  std::lock_guard<std::mutex> guard(state->mutex);
  state->plan = std::move(plan);
  state->crashEvent = event;
  state->crashArmed = true;
  // If the log has already reached the event, the crash happens now instead of at the next event.
  // With 5 events logged, crashAt(5) crashes at once and crashAt(6) lets one more through.
  if (!state->crashed && state->log.size() >= event) crash(*state);
}

void IOTestDriver::crashNow(CrashPlan plan) {
  std::lock_guard<std::mutex> guard(state->mutex);
  state->plan = std::move(plan);
  state->crashArmed = true;
  state->crashEvent = state->log.size();
  // The pending writes meet their fate only once; on a driver that has already crashed this leaves
  // the files alone.
  if (!state->crashed) crash(*state);
}

bool IOTestDriver::crashed() const {
  std::lock_guard<std::mutex> guard(state->mutex);
  return state->crashed;
}

uint64_t IOTestDriver::eventCount() const {
  std::lock_guard<std::mutex> guard(state->mutex);
  return state->log.size();
}

std::vector<Event> IOTestDriver::events() const {
  std::lock_guard<std::mutex> guard(state->mutex);
  return state->log;
}

uint64_t IOTestDriver::syncsCompleted() const {
  std::lock_guard<std::mutex> guard(state->mutex);
  return state->syncsCompleted;
}

size_t IOTestDriver::pendingCount() const {
  std::lock_guard<std::mutex> guard(state->mutex);
  return state->pending.size();
}

// Leaves both sync counters as they are, so events logged through here keep the number of the last
// sync slot call, or 0 if there was none.
bool IOTestDriver::flush(IODTruncation* truncations) {
  std::lock_guard<std::mutex> guard(state->mutex);
  if (happen(*state, {EventKind::Flush, 0, 0, 0, IONilIndex, 0})) applyInOrder(*state);
  cut(this, *state, truncations);
  return true;
}

IODriver* IOTestDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                             char** error) {
  auto* driver = static_cast<IOTestDriver*>(ksZoneCalloc(zone, 1, sizeof(IOTestDriver)));
  // The state is allocated only after this succeeds, so the failure path has just the driver's own
  // memory to free.
  if (!IODriverInit(system, zone, databasePath, driver, reader, error)) {
    ksZoneFree(zone, driver);
    return nullptr;
  }
  fillSlots(driver);
  return driver;
}

IOTestDriver* IOTestDriverOver(IODriver* devices) {
  auto* driver = static_cast<IOTestDriver*>(ksZoneCalloc(nullptr, 1, sizeof(IOTestDriver)));
  fillSlots(driver);
  driver->state->devices = devices;
  return driver;
}

void IOTestDriverFree(IOTestDriver* driver) {
  // Deletes the state before the memory that points to it. The null zone below matches the
  // allocation in IOTestDriverOver, so drivers made in a caller's zone do not belong here.
  testClose(driver);
  ksZoneFree(nullptr, driver);
}

namespace {

// The raw driver's device steps, through the test driver in its context.
IOTestDriver& under(IODriver* driver) { return *static_cast<IOTestDriver*>(static_cast<IORawDriver*>(driver)->deviceContext); }
uint64_t rawStepRead(IODriver* driver, IOBlockIndex index, void* destination, uint64_t length) {
  IOTestDriver& t = under(driver);
  // Translates the slot's result of 1 into the byte count this interface returns, and anything
  // else into 0.
  return t.read(&t, destination, length, index) == 1 ? length : 0;
}
uint64_t rawStepWrite(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length) {
  IOTestDriver& t = under(driver);
  return t.write(&t, source, length, index) == 1 ? length : 0;
}
bool rawStepFlush(IODriver* driver, IODTruncation* truncations) { return under(driver).flush(truncations); }
constexpr IORawDeviceOps kRawSteps = {rawStepRead, rawStepWrite, rawStepFlush};

}  // namespace

IOTestDriver* IOTestDriverUnderRaw(IODriver* rawDriver) {
  IOTestDriver* driver = IOTestDriverOver(rawDriver);
  iordSetDeviceOps(rawDriver, &kRawSteps, driver);
  return driver;
}

IOTestDriver& testDriverOf(IODriver* driver) {
  // The read slot serves as the type tag, since the cast itself checks nothing.
  if (driver->read != testRead) ksBugCheck("testDriverOf: Not a test driver");
  return *test(driver);
}

const char* eventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::Write: return "write";
    case EventKind::Flush: return "flush";
    case EventKind::Description: return "description";
    case EventKind::Truncate: return "truncate";
  }
  return "?";
}

namespace {
// The hook is a plain function pointer without a context argument, so record() finds its object
// through this.
FolderCut* watching = nullptr;
}

FolderCut::FolderCut(const std::string& folder) : folder_(folder), original_(iodSyncFolder) {
  if (watching) ksBugCheck("FolderCut: Another one watches");
  // Files present at the start count as durable. The names are taken before the hook is installed,
  // so no sync can be recorded against an empty list.
  durable_ = names();
  watching = this;
  iodSyncFolder = record;
}

FolderCut::~FolderCut() {
  iodSyncFolder = original_;
  watching = nullptr;
}

bool FolderCut::record(const char* path) {
  char folder[KSF_PATH_MAX];
  ksfDirectoryNameInto(path, folder, sizeof folder);
  // Compares the text of the paths, so the watched folder must be spelled just as the directory
  // name derived from the synced path.
  if (watching && folder == watching->folder_) {
    watching->durable_ = watching->names();
    watching->syncs_++;
  }
  // The real sync still runs, for other folders as well; the watcher only takes notes.
  return watching ? watching->original_(path) : iodSyncFolderOf(path);
}

std::vector<std::string> FolderCut::names() const {
  std::vector<std::string> found;
  if (DIR* folder = opendir(folder_.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    closedir(folder);
  }
  // powerCut() searches the recorded list with binary_search, which needs it sorted.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> FolderCut::powerCut() {
  std::vector<std::string> lost;
  // Walks a finished list, so removing files does not disturb the iteration. If a and b were
  // recorded and the folder now holds a, b and c, only c is removed and returned. Recorded files
  // deleted since then are not brought back.
  for (const std::string& name : names())
    if (!std::binary_search(durable_.begin(), durable_.end(), name)) {
      unlink((folder_ + "/" + name).c_str());
      lost.push_back(name);
    }
  return lost;
}

}  // namespace iotest
