// Database files for the storage benchmarks: a file of pages filled with 'x'
// and a driver on it, opened from the description of a new database that
// covers the whole file. Any failure ends the benchmark program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "IODriver.h"

namespace qvbench {

// Makes the file; a second descriptor of it, for baselines.
inline int makeFilledFile(const std::string& path, uint64_t pageSize, uint64_t pages) {
  int file = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  std::vector<char> fill(pageSize, 'x');
  for (uint64_t p = 0; p < pages; ++p)
    if (pwrite(file, fill.data(), pageSize, static_cast<off_t>(p * pageSize)) != static_cast<ssize_t>(pageSize))
      abort();
  return file;
}

// make: the driver kind's constructor, given the path, the description and
// a message out-parameter.
inline IODriver* openBenchDriver(const std::string& path, const char* storedPath, uint64_t blocks,
                                 const std::function<IODriver*(const char*, IODescrBuffer*, char**)>& make) {
  IODescrBuffer description;
  iodBufferInit(&description, nullptr);
  iodWriteInitialDescription(&description, "SYSTEM", storedPath, blocks);
  description.length = 0;
  char* message = nullptr;
  IODriver* driver = make(path.c_str(), &description, &message);
  iodBufferFree(&description);
  if (!driver) abort();
  return driver;
}

}  // namespace qvbench
