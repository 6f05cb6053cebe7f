// Folder syncs and the durable rename that the logs build on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "KSFile.h"
#include "QVTestSupport.h"

namespace {

using qvtest::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file before the next call looks at it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(FileSync, FolderSyncNeedsAFolder) {
  TempDir dir;
  write(dir.file("plain"), "x");
  EXPECT_EQ(ksfSyncDirectory(dir.path().c_str()), 1);
  // A path that exists but is no folder must fail just as a missing one does.
  EXPECT_EQ(ksfSyncDirectory(dir.file("plain").c_str()), 0);
  EXPECT_EQ(ksfSyncDirectory(dir.file("missing").c_str()), 0);
}

TEST(FileSync, DurableRenameReplacesTheTarget) {
  TempDir dir;
  ASSERT_EQ(ksfMakeDirectory(dir.file("other").c_str()), 1);
  write(dir.file("new"), "fresh");
  write(dir.file("log"), "stale");
  // The target already exists, so "fresh" below shows that its old content was replaced, and the
  // source name has to be gone as well.
  EXPECT_EQ(ksfDurableRename(dir.file("new").c_str(), dir.file("log").c_str()), 1);
  EXPECT_EQ(read(dir.file("log")), "fresh");
  EXPECT_EQ(ksfExists(dir.file("new").c_str()), 0);

  // Across folders both folders are synced.
  EXPECT_EQ(ksfDurableRename(dir.file("log").c_str(), dir.file("other/log").c_str()), 1);
  EXPECT_EQ(read(dir.file("other/log")), "fresh");
}

TEST(FileSync, FailedDurableRenameLeavesBothNames) {
  TempDir dir;
  write(dir.file("log"), "kept");
  // With nothing to rename the call must fail before it touches the target, so the log keeps its
  // bytes.
  EXPECT_EQ(ksfDurableRename(dir.file("missing").c_str(), dir.file("log").c_str()), 0);
  EXPECT_EQ(read(dir.file("log")), "kept");
  // A target in a folder that does not exist: the source stays.
  write(dir.file("new"), "bytes");
  EXPECT_EQ(ksfDurableRename(dir.file("new").c_str(), dir.file("nowhere/log").c_str()), 0);
  EXPECT_EQ(read(dir.file("new")), "bytes");
}

}  // namespace
