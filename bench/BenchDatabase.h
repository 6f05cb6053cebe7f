// A database object over a new database file in a temporary folder, for
// the transaction benchmarks; removed with the folder at the end. Any
// failure ends the benchmark program.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSFile.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"

namespace qvbench {

class BenchDatabase {
 public:
  BenchDatabase() {
    folder_ = makeWorkFolder("bench_database.");
    char* message = nullptr;
    IOSystem* system = ioCreateSystem((folder_ + "/Bench").c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) {
      fprintf(stderr, "cannot create the database: %s\n", message ? message : "");
      exit(1);
    }
    database = qvtNewDatabase(system, QVTAccessReadWrite);
  }
  ~BenchDatabase() {
    qvtReleaseDatabase(database);
    ksfRemoveDirectory(folder_.c_str(), 1, 1);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  QVTDatabase* database = nullptr;

 private:
  std::string folder_;
};

}  // namespace qvbench
