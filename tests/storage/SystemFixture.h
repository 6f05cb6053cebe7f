// An open database for file tests: a new database image on a driver, its
// system state loaded, and the steps a commit or a rollback takes for plain
// files and block lists (the freed blocks go straight back to the
// partitions, as if no snapshot held them, or a given number of commits
// later, as when descriptions are written far apart).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainFile.h"
#include "IOSystem.h"
#include "KSThread.h"

namespace iotest {

class SystemFixture {
 public:
  explicit SystemFixture(uint64_t capacity = 200000, KSCipher* cipher = nullptr, DriverMaker maker = nullptr)
      : db_(capacity, maker) {
    KSUniqueId id{};
    std::vector<uint8_t> image = ioNewSystemImage(IONewSystem{IOServerUserMagic, 0, id, "Sales", capacity});
    EXPECT_EQ(IODriverWrite(db_.driver(), image.data(), image.size(), makeIndex(0, 0)), 1);
    char* message = nullptr;
    system_ = ioLoadSystemState(db_.driver(), image.data(), cipher, nullptr, &message);
    EXPECT_NE(system_, nullptr) << takeMessage(message);
  }
  ~SystemFixture() {
    for (IOFile* file : files_) ioFreeFile(file);
    ioFreeSystemState(system_);
  }
  SystemFixture(const SystemFixture&) = delete;
  SystemFixture& operator=(const SystemFixture&) = delete;

  IOSystem* system() const { return system_; }
  IODriver* driver() const { return db_.driver(); }
  uint64_t allocated() { return IOPAllocatedBlocks(ioSystemPartition(system_, 0)); }

  IOTransaction* begin() {
    KSMutexGuard guard(system_->mutex);
    return ioNewTransaction(system_, false);
  }
  // A new plain file connected to the transaction.
  IOFile* create(IOTransaction* transaction, uint32_t clusterSize = 1, uint16_t zone = 0) {
    IOFileDescr descr{};
    {
      KSMutexGuard guard(system_->mutex);
      EXPECT_TRUE(ioNewDescr(system_, &descr, 0, 0, zone));
    }
    descr.pageBlocks = uint16_t(clusterSize);
    IOFile* file = ioNewFile(system_, nullptr, nullptr, descr);
    file->links = 1;
    files_.push_back(file);
    ioAttachFile(transaction, file);
    return file;
  }
  void connect(IOTransaction* transaction, IOFile* file) { ioAttachFile(transaction, file); }
  // A committed plain file holding bytes.
  IOFile* committedFile(const std::vector<uint8_t>& bytes, uint32_t clusterSize = 1) {
    IOTransaction* transaction = begin();
    IOFile* file = create(transaction, clusterSize);
    EXPECT_TRUE(ioWritePlainFile(file, bytes.data(), 0, bytes.size(), false));
    commit(transaction);
    return file;
  }
  // A new transaction with the file connected.
  IOTransaction* change(IOFile* file) {
    IOTransaction* transaction = begin();
    connect(transaction, file);
    return transaction;
  }

  // Flushes each file into its descriptor, settles the lists and gives the
  // freed blocks back.
  void commit(IOTransaction* transaction) {
    KSMutexGuard guard(system_->mutex);
    for (IOFile* file = transaction->firstFile; file; file = file->transactionNext) {
      IOFileDescr descr{};
      ASSERT_TRUE(ioReadDescr(system_, file->number, &descr));
      bool changed = false;
      ASSERT_TRUE(ioFlushPlainFile(file, &descr, true, &changed));
      descr.state = IOFileInUse;
      descr.links = uint16_t(file->links);
      descr.commitCount = 1;
      ASSERT_TRUE(ioWriteDescr(system_, descr));
    }
    finish(transaction, true);
  }
  void rollback(IOTransaction* transaction) {
    KSMutexGuard guard(system_->mutex);
    for (IOFile* file = transaction->firstFile; file; file = file->transactionNext) {
      IOFileDescr descr{};
      ASSERT_TRUE(ioReadDescr(system_, file->number, &descr));
      ioRollbackPlainFile(system_, descr, file);
    }
    finish(transaction, false);
  }
  // Hands the system's freed list to the partitions, or, with frees
  // delayed, the list of that many commits before.
  void releaseFreed() {
    IOBlockList* list = system_->freedList;
    system_->freedList = ioNewBlockList();
    ASSERT_TRUE(ioCloseBlockList(system_, list));
    delayed_.push_back({ioBlockListRoot(list), list->pageBlock});
    ioFreeBlockList(list);
    while (delayed_.size() > delay_) {
      auto [root, reserved] = delayed_.front();
      delayed_.pop_front();
      ioReleaseBlockTree(system_, root);
      if (!isNilIndex(reserved)) ioReleaseBlockTree(system_, reserved);
    }
  }
  // The blocks each commit frees go back that many commits later.
  void delayFrees(size_t commits) { delay_ = commits; }

 private:
  void finish(IOTransaction* transaction, bool commit) {
    for (IOFile* file = transaction->firstFile; file;) {
      IOFile* next = file->transactionNext;
      file->transaction = nullptr;
      file->referenceCount--;
      file = next;
    }
    // The descriptor file's blocks are recorded nowhere else.
    IOFileDescr descriptorFile = ioLoadFileDescr(system_->descr + IOSDDescriptorFile);
    bool changed = false;
    ASSERT_TRUE(ioFlushPlainFile(system_->descriptorFile, &descriptorFile, true, &changed));
    ioStoreFileDescr(system_->descr + IOSDDescriptorFile, descriptorFile);
    ASSERT_TRUE(ioEndTransactionLists(transaction, commit));
    releaseFreed();
  }

  DriverFixture db_;
  IOSystem* system_ = nullptr;
  std::vector<IOFile*> files_;
  size_t delay_ = 0;
  std::deque<std::pair<IOBlockIndex, IOBlockIndex>> delayed_;  // list root, reserved page
};

}  // namespace iotest
