// An installation in a temporary folder (Library with a DefinitionSchema.sql,
// bin, Databases) and a server record for Databases/sales.qv, for the
// bootstrap and catalogue tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "KSZone.h"
#include "QVBootstrap.h"
#include "QVParseSupport.h"
#include "QVPrivilegeCache.h"
#include "QVServerSettings.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVExecContext.h"
#include "QVBaseTableInfo.h"
#include "QVServer.h"
#include "QVTestSupport.h"
#include "QVTranslations.h"
#include "QVTDatabaseFiles.h"
#include "QVTTransaction.h"

namespace qvsrvtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Installation : public ::testing::Test {
 protected:
  Installation() {
    for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir_.file(folder).c_str(), 0755);
    writeSchema(readFile(QV_TEST_SOURCE_DIR "/../../Library/DefinitionSchema.sql"));
    QVCommonDefs(dir_.path().c_str());
    server_ = new QVServer{};
    qvsrvInitRecord(server_, path().c_str());
  }
  ~Installation() override {
    release();
    qvcolmShutdown();
    qvtrnmShutdown();
    qvpchkReleaseCache();
    qvsrvCompatibility = 1;
    qvsrvRowLevelPrivileges = 0;
    qvsrvSettings.indexMode = 0;
  }
  void release() {
    if (!server_) return;
    qvsrvDropKeyText(server_);
    qvsrvReleaseDatabase(server_);
    delete server_;
    server_ = nullptr;
  }

  void writeSchema(const std::string& text) {
    std::ofstream(dir_.file("Library/DefinitionSchema.sql"), std::ios::binary) << text;
  }
  std::string path() const { return dir_.file("Databases/sales.qv"); }

  // A new database made whole without its scripts; false when a step failed.
  bool makeDatabase() {
    if (!qvsrvBootstrapDatabase(server_)) return false;
    if (!qvsrvVerifyDatabase(server_)) {
      qvsrvAbandonNewDatabase(server_);
      return false;
    }
    return qvsrvPlaceNewDatabase(server_) == 1;
  }

  // A new record for the existing file (key: a copy becomes the record's),
  // not verified yet.
  void newRecord(const char* key = nullptr) {
    release();
    server_ = new QVServer{};
    qvsrvInitRecord(server_, path().c_str());
    if (key) {
      server_->encipheredDisk = 1;
      server_->keyText = ksZoneStrdup(nullptr, key);
    }
  }
  // A new record for the existing file, verified as at start-up.
  bool reopen() {
    newRecord();
    return qvsrvVerifyDatabase(server_) == 1;
  }

  // A context over a new transaction of the server's database.
  QVExecuteContext* context() {
    transaction_ = qvtBeginTransaction(server_->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    return qvsrvStartupContext(server_, transaction_);
  }
  void endContext(QVExecuteContext* c, bool commit = false) {
    qvecDestroyContext(c);
    if (commit)
      EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    else
      qvtRollbackTransaction(transaction_);
    transaction_ = nullptr;
  }

  qvtest::TempDir dir_;
  QVServer* server_ = nullptr;
  QVTTransaction* transaction_ = nullptr;
};

}  // namespace qvsrvtest
