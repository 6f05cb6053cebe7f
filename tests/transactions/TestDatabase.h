// A new database file in a temporary folder, for the transaction tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSZone.h"
#include "QVTestSupport.h"

namespace qvttest {

class StorageFile {
 public:
  StorageFile() {
    char* message = nullptr;
    system = ioCreateSystem(dir_.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, &message);
    EXPECT_NE(system, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
  }
  // The owner of the storage system releases it (the database object, once made).
  IOSystem* system = nullptr;

 private:
  qvtest::TempDir dir_;
};

}  // namespace qvttest
