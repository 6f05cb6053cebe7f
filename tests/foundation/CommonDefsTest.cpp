/*
 * Checks how an installation root is found, how settings and folder paths come from its
 * configuration file, and the file helpers built on them. Tests set up a small installation in a
 * temporary folder and run in a child process wherever they touch the process-wide root, settings
 * or debug flag. The order of calls matters: paths and log folders are null until a root is set,
 * and configuration text stays in memory until it is released or a root is set again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KSFile.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVTestSupport.h"

using qvtest::RunInChild;
using qvtest::TempDir;

namespace {

// Replaces the content of an existing file. The stream is a temporary that is closed at the end of
// the statement, so the code under test can read the file at once.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An installation under a temporary folder: bin (holding a program),
// Library and, when given, a configuration file.
struct Installation {
  // The members are initialised in this order, and each needs the one before: root takes the path
  // of dir, and program takes root.
  TempDir dir;
  std::string root = dir.path();
  std::string program = root + "/bin/qvprog";
  // A null pointer means no configuration file at all, which behaves differently from an empty
  // one.
  explicit Installation(const std::string* configText = nullptr) {
    mkdir((root + "/bin").c_str(), 0755);
    mkdir((root + "/Library").c_str(), 0755);
    writeText(program, "#!/bin/sh\n");
    chmod(program.c_str(), 0755);
    if (configText) writeText(root + "/Library/Quernvale.config", *configText);
  }
};

// Runs body in a child (the settings are process-wide); failures inside
// are printed and make the child exit non-zero.
void inChild(const std::function<void()>& body) {
  auto result = RunInChild(body);
  EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.out << result.err;
}

// A gtest expectation that fails in the child would be recorded only there, so the check reports
// through output and exit status. The explicit flush is needed because _exit does not write out
// buffered stdio text.
#define CHILD_CHECK(condition)                                  \
  do {                                                          \
    if (!(condition)) {                                         \
      printf("%s:%d: %s\n", __FILE__, __LINE__, #condition);    \
      fflush(stdout);                                           \
      _exit(1);                                                 \
    }                                                           \
  } while (0)

// Tells whether this machine has one of the system folders that the search may fall back on, in
// which case a search is not sure to fail.
bool anyCandidateRootExists() {
  for (const char* root : {"/Library/Quernvale", "/Local/Library/Quernvale", "/opt/Quernvale", "/usr/Quernvale",
                           "/usr/lib/Quernvale", "/usr/local/Quernvale", "/usr/local/share/Quernvale"})
    if (ksfExists(root)) return true;
  return false;
}

TEST(InstallRoot, FoundFromTheProgramsFolder) {
  Installation install;
  inChild([&] {
    CHILD_CHECK(QVCommonInstallRoot() == nullptr);
    // The root is the folder above the program's own folder: root/bin/qvprog gives root.
    CHILD_CHECK(QVCommonFindInstallRoot(install.program.c_str()) == 1);
    CHILD_CHECK(install.root == QVCommonInstallRoot());
    CHILD_CHECK(install.root + "/Databases" == QVCommonPath(QVPathDatabases));
    // Without a configuration file each path is the root plus the name of its key, so a key added
    // later is covered by the loop as well.
    for (int key = 0; key < QVPathCount; key++) {
      auto path = static_cast<QVCommonPathKey>(key);
      CHILD_CHECK(install.root + "/" + QVCommonPathKeyName(path) == QVCommonPath(path));
    }
    // By name through PATH, from a relative folder.
    setenv("PATH", "bin", 1);
    // PATH holds the relative folder "bin", so the program can be found by name only from inside
    // the root. The expected root is still the absolute path.
    CHILD_CHECK(chdir(install.root.c_str()) == 0);
    CHILD_CHECK(QVCommonFindInstallRoot("qvprog") == 1);
    CHILD_CHECK(install.root == QVCommonInstallRoot());
  });
}

TEST(InstallRoot, FolderWithoutLibraryDoesNotQualify) {
  Installation install;
  // The folder is still empty, so rmdir can remove it, leaving only bin and the program.
  rmdir((install.root + "/Library").c_str());
  bool candidates = anyCandidateRootExists();
  inChild([&] {
    CHILD_CHECK(QVCommonDefs(nullptr) == 0);
    CHILD_CHECK(QVCommonDefs(install.root.c_str()) == 0);
    int found = QVCommonFindInstallRoot(install.program.c_str());
    // The failure is asserted only if no system folder exists, since otherwise the search may
    // rightly return one of those.
    if (!candidates) {
      CHILD_CHECK(found == 0);
      CHILD_CHECK(QVCommonInstallRoot() == nullptr);
      CHILD_CHECK(QVCommonPath(QVPathDatabases) == nullptr);
    }
    // Makes sure the name really exceeds the limit, so the next check keeps testing an overlong
    // path if the constant grows.
    CHILD_CHECK(std::string(1500, 'x').size() > KSF_PATH_MAX);
    CHILD_CHECK(QVCommonDefs(("/" + std::string(1500, 'x')).c_str()) == 0);
  });
}

TEST(Configuration, LinesValuesAndKeys) {
  // Each line tests one rule of the parser. Blanks, tabs and the carriage return around a value
  // are cut, a quoted value ends at its closing quote, and an unclosed one runs to the end of the
  // line. The first setting of a key wins, so Templates is /tpl. A name counts only if it is
  // whole, so mytest.log and test.log.old do not answer for test.log. The last line has no line
  // feed and still counts.
  const std::string config =
      "Translations = /srv/old/Databases/old\n"
      "  Databases = \"/Volumes/Data/db\"  \n"
      "Backups=/b/plain   \n"
      "LogFiles \t=\t/logs x \t\r\n"
      "mytest.log = /wrong\n"
      "test.log.old = /wrong too\n"
      "test.log=/right\n"
      "Collations =\n"
      "Templates \"=\" /no\n"
      "Templates = /tpl\n"
      "Templates = /later\n"
      "unclosed = \"abc def  \n"
      "etc = \"one\" two\n"
      "last=tail";
  Installation install(&config);
  inChild([&] {
    CHILD_CHECK(QVCommonDefs(install.root.c_str()) == 1);
    struct Case {
      const char* key;
      const char* value;  // NULL: no setting
    };
    // A key that is set to nothing, like Collations, is found with an empty value. Parts of names
    // such as log and Data, the empty key and null are not found.
    const Case cases[] = {
        {"Databases", "/Volumes/Data/db"},
        {"Backups", "/b/plain"},
        {"LogFiles", "/logs x"},
        {"test.log", "/right"},
        {"Translations", "/srv/old/Databases/old"},
        {"Collations", ""},
        {"Templates", "/tpl"},
        {"unclosed", "abc def"},
        {"etc", "one"},
        {"last", "tail"},
        {"log", nullptr},
        {"Data", nullptr},
        {"nothing", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
      char buffer[64];
      int found = QVCommonConfigValue(c.key, buffer, sizeof buffer);
      if (found != (c.value != nullptr) || (found && strcmp(buffer, c.value) != 0)) {
        printf("%s: %d %s\n", c.key ? c.key : "NULL", found, found ? buffer : "");
        _exit(1);
      }
    }
    // The settings take configured values where there are any.
    CHILD_CHECK(strcmp(QVCommonPath(QVPathDatabases), "/Volumes/Data/db") == 0);
    CHILD_CHECK(strcmp(QVCommonPath(QVPathTemplates), "/tpl") == 0);
    // Neither Library nor bin is set in the text, so both keep their defaults under the root.
    CHILD_CHECK(install.root + "/Library" == QVCommonPath(QVPathLibrary));
    CHILD_CHECK(install.root + "/bin" == QVCommonPath(QVPathBin));

    // At most size - 1 characters, a cut value keeps its blanks.
    char small[8];
    // The filler shows how far a call writes: with size 5 it stores four characters and the zero,
    // and small[5] must still be the filler.
    memset(small, '#', sizeof small);
    CHILD_CHECK(QVCommonConfigValue("Databases", small, 5) == 1);
    CHILD_CHECK(strcmp(small, "/Vol") == 0 && small[5] == '#');
    // "/logs x" has seven characters and just fits into 8 bytes with its zero.
    CHILD_CHECK(QVCommonConfigValue("LogFiles", small, 8) == 1);
    CHILD_CHECK(strcmp(small, "/logs x") == 0);
    CHILD_CHECK(QVCommonConfigValue("unclosed", small, 8) == 1);
    CHILD_CHECK(strcmp(small, "abc def") == 0);
    // Size 1 has room for the terminating zero and reports the key as found; size 0 has room for
    // nothing and reports failure.
    CHILD_CHECK(QVCommonConfigValue("Backups", small, 1) == 1 && small[0] == 0);
    CHILD_CHECK(QVCommonConfigValue("Backups", small, 0) == 0);
  });
}

TEST(Configuration, ReleaseRereadsAndMissingFileGivesDefaults) {
  const std::string config = "Databases = /first\n";
  Installation install(&config);
  Installation bare;
  inChild([&] {
    char value[64];
    CHILD_CHECK(QVCommonDefs(install.root.c_str()) == 1);
    // The file changes on disk, but the look-up still answers /first because the text is held in
    // memory until it is released.
    writeText(install.root + "/Library/Quernvale.config", "Databases = /second\n");
    CHILD_CHECK(QVCommonConfigValue("Databases", value, sizeof value) && strcmp(value, "/first") == 0);
    QVCommonReleaseConfig();
    CHILD_CHECK(QVCommonConfigValue("Databases", value, sizeof value) && strcmp(value, "/second") == 0);
    writeText(install.root + "/Library/Quernvale.config", "");
    QVCommonReleaseConfig();
    CHILD_CHECK(QVCommonConfigValue("Databases", value, sizeof value) == 0);  // an empty file sets nothing

    // Another root drops the old text; without a file every look-up fails.
    CHILD_CHECK(QVCommonDefs(bare.root.c_str()) == 1);
    CHILD_CHECK(bare.root + "/Databases" == QVCommonPath(QVPathDatabases));
    CHILD_CHECK(QVCommonConfigValue("Databases", value, sizeof value) == 0);
    writeText(bare.root + "/Library/Quernvale.config", "Databases = /late\n");
    QVCommonReleaseConfig();
    CHILD_CHECK(QVCommonConfigValue("Databases", value, sizeof value) == 0);  // the failed load sticks
    // Setting the root again loads the file anew, even for the same root, and fills the paths from
    // it.
    CHILD_CHECK(QVCommonDefs(bare.root.c_str()) == 1);
    CHILD_CHECK(strcmp(QVCommonPath(QVPathDatabases), "/late") == 0);
  });
}

TEST(TransactionLogDirectory, CutsTheExtensionAndMakesTheFolder) {
  Installation install;
  inChild([&] {
    CHILD_CHECK(QVCommonTransactionLogDirectory("test.qv") == nullptr);  // no root yet
    CHILD_CHECK(QVCommonDefs(install.root.c_str()) == 1);
    struct Case {
      const char* name;
      const char* tail;
    };
    // Only a ".qv" at the very end is cut: a.b.qv gives a.b, while test.qvx and x.qv.bak stay
    // whole.
    const Case cases[] = {{"test.qv", "test"}, {"test.qvx", "test.qvx"}, {"a.b.qv", "a.b"}, {"plain", "plain"},
                          {"x.qv.bak", "x.qv.bak"}};
    for (const Case& c : cases) {
      char* folder = QVCommonTransactionLogDirectory(c.name);
      CHILD_CHECK(folder && install.root + "/TransactionLogs/" + c.tail == folder);
      // The returned path belongs to the caller, who frees it through the zone functions.
      ksZoneFree(nullptr, folder);
    }
    // TransactionLogs itself has been made. The rmdir that follows works only on an empty folder,
    // so the test also relies on the calls above not having made the folders they name.
    CHILD_CHECK(ksfIsDirectory((install.root + "/TransactionLogs").c_str()));
    // A file in the folder's place: no folder, none can be made.
    rmdir((install.root + "/TransactionLogs").c_str());
    writeText(install.root + "/TransactionLogs", "x");
    CHILD_CHECK(QVCommonTransactionLogDirectory("test.qv") == nullptr);
  });
}

TEST(ReadFile, WholeFileOrAReason) {
  TempDir dir;
  // Long enough that a single small read would not do. The result is compared by explicit length,
  // because the zero at position 100 would end a C string early.
  std::string text(70000, 'r');
  text[100] = 0;  // embedded zeros are kept
  writeText(dir.file("f"), text);
  char* content = QVCommonReadFile(dir.file("f").c_str());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(std::string(content, text.size()), text);
  // One zero follows the content, so text files can be used as C strings although the length is
  // not returned.
  EXPECT_EQ(content[text.size()], 0);
  QVCommonFree(content);

  writeText(dir.file("empty"), "");
  content = QVCommonReadFile(dir.file("empty").c_str());
  // An empty file gives an empty string that must be freed, and only a failure gives null.
  ASSERT_NE(content, nullptr);
  EXPECT_STREQ(content, "");
  QVCommonFree(content);

  std::string missing = dir.file("missing");
  auto result = RunInChild([&] {
    if (QVCommonReadFile(missing.c_str()) != nullptr) _exit(1);
  });
  ASSERT_TRUE(result.exitedWith(0));
  // Guards the substr below, which throws if the text is shorter than 20 characters. Those first
  // 20 are a prefix that the comparison leaves out.
  ASSERT_GT(result.out.size(), 20u);
  EXPECT_EQ(result.out.substr(20), "Could not open " + missing + ": No such file or directory\n");
}

TEST(AllocationTrace, RelativeNameUnderTheInstallRoot) {
  Installation install;
  // Made beforehand because opening a trace does not create folders.
  mkdir((install.root + "/Databases").c_str(), 0755);
  inChild([&] {
    CHILD_CHECK(QVCommonDefs(install.root.c_str()) == 1);
    QVCommonSetDebug(1);
    QVCommonOpenAllocationTrace("Databases/Alloc.Stuff");
    QVCommonFree(QVCommonMalloc(3, "QVChar*5"));
  });
  std::ifstream in(install.root + "/Databases/Alloc.Stuff");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, 8), "M000000 ");
  // The tail is compared apart from the start because the address between them varies. Its length
  // is 1 + 6 + 1 + 6 + 1 + 8 = 23 characters.
  EXPECT_EQ(first.substr(first.size() - 23), " 000001 000003 QVChar*5");
}

}  // namespace
