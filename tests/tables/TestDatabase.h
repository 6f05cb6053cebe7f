// A new database file in a temporary folder, released with the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "QVTestSupport.h"

namespace qvtest {

class TestDatabase {
 public:
  TestDatabase() {
    char* message = nullptr;
    system_ = ioCreateSystem(path().c_str(), IOServerUserMagic, nullptr, 0, &message);
    EXPECT_NE(system_, nullptr);
  }
  ~TestDatabase() { IOReleaseSystem(system_); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  std::string path() const { return dir_.file("Tables"); }

 protected:
  IOSystem* system_ = nullptr;

 private:
  TempDir dir_;
};

}  // namespace qvtest
