/*
 * Finds the install root, derives the path settings from it and answers configuration look-ups.
 * QVCommonFindInstallRoot offers folders to QVCommonDefs, which replaces the root, resets the
 * shared Config and then fills the paths through QVCommonConfigValue, so the root must be in place
 * before the first look-up loads the file. The root and the path strings are plain globals without
 * a lock, whereas the configuration text is touched only under its mutex. Separate helpers build a
 * database's transaction log path and read whole files.
 */
#include "QVCommonDefs.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "KSFile.h"
#include "KSPaths.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"
#include "QVPrint.h"

namespace {

std::atomic<int> gDebug{0};
char* gInstallRoot;
char* gPaths[QVPathCount];

// Indexed by QVCommonPathKey, so the order must follow that enum.
constexpr const char* kPathKeys[QVPathCount] = {
    "Library", "Databases", "Collations", "Translations", "Backups",
    "TransactionLogs", "Templates", "bin", "LogFiles", "etc",
};

constexpr const char* kCandidateRoots[] = {
    "/Library/Quernvale", "/Local/Library/Quernvale", "/opt/Quernvale",     "/usr/Quernvale",
    "/usr/lib/Quernvale", "/usr/local/Quernvale",     "/usr/local/share/Quernvale",
};

// Longest configured path setting taken, in characters.
constexpr size_t kPathValueMax = 1025;

// The configuration text of the current root, loaded on first use.
struct Config {
  std::mutex mutex;
  char* text = nullptr;
  size_t length = 0;
  // Cleared when no file could be opened, so later look-ups don't go to the disk again; only
  // QVCommonDefs sets it back.
  bool mayLoad = true;
};

Config& config() {
  static Config* instance = new Config;  // lives as long as the process
  return *instance;
}

// Leaves mayLoad alone, so after a release the next look-up can load the file again. The caller
// holds the mutex.
void dropText(Config& c) {
  ksZoneFree(nullptr, c.text);
  c.text = nullptr;
  c.length = 0;
}

bool load(Config& c) {
  if (c.text) return true;
  if (!c.mayLoad) return false;
  int descriptor = -1;
  if (gInstallRoot) {
    std::string path = std::string(gInstallRoot) + "/Library/Quernvale.config";
    if (ksfIsFileOrBlockDevice(path.c_str())) descriptor = ksfOpen(path.c_str(), 1, 0);
  }
  if (descriptor < 0) {
    c.mayLoad = false;
    return false;
  }
  int64_t size = ksfFileSize(descriptor);
  c.text = static_cast<char*>(ksZoneMalloc(nullptr, static_cast<size_t>(size) + 1));
  c.length = static_cast<size_t>(ksfRead(descriptor, c.text, size));
  c.text[c.length] = 0;
  ksfClose(descriptor);
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }
bool lineEnd(char c) { return c == '\n' || c == '\r'; }

// Finds the line that sets key; copies its value as QVCommonConfigValue says.
bool lookUp(const Config& c, const char* key, char* buffer, size_t size) {
  size_t keyLength = strlen(key);
  const char* end = c.text + c.length;
  for (const char* line = c.text; line < end;) {
    const char* p = line;
    while (p < end && blank(*p)) p++;
    // The strict comparison keeps memcmp inside the text and leaves at least one byte after the
    // key. A longer name is no match: looking for "Lib" in "Library=x" stops at "r" where "=" is
    // needed, and the search moves to the next line.
    if (static_cast<size_t>(end - p) > keyLength && memcmp(p, key, keyLength) == 0) {
      p += keyLength;
      while (p < end && blank(*p)) p++;
      if (p < end && *p == '=') {
        p++;
        while (p < end && blank(*p)) p++;
        bool quoted = p < end && *p == '"';
        if (quoted) p++;
        const char* valueEnd = p;
        while (valueEnd < end && !lineEnd(*valueEnd) && !(quoted && *valueEnd == '"')) valueEnd++;
        size_t length = static_cast<size_t>(valueEnd - p);
        // One byte is kept for the terminator: with size 4, the value abcdef is stored as abc.
        if (length > size - 1) {
          length = size - 1;  // a cut value keeps its blanks
        } else {
          while (length > 1 && blank(p[length - 1])) length--;
        }
        memcpy(buffer, p, length);
        buffer[length] = 0;
        return true;
      }
    }
    while (line < end && !lineEnd(*line)) line++;
    while (line < end && lineEnd(*line)) line++;
  }
  return false;
}

// Clearing each pointer keeps a second call from freeing twice; a search for the root calls this
// once itself and again through QVCommonDefs.
void forgetRoot() {
  ksZoneFree(nullptr, gInstallRoot);
  gInstallRoot = nullptr;
  for (char*& path : gPaths) {
    ksZoneFree(nullptr, path);
    path = nullptr;
  }
}

}  // namespace

void QVCommonSetDebug(int on) { gDebug = on ? 1 : 0; }
int QVCommonDebug() { return gDebug; }

const char* QVCommonInstallRoot() { return gInstallRoot; }
const char* QVCommonPath(QVCommonPathKey key) { return key < QVPathCount ? gPaths[key] : nullptr; }
const char* QVCommonPathKeyName(QVCommonPathKey key) { return key < QVPathCount ? kPathKeys[key] : nullptr; }

int QVCommonFindInstallRoot(const char* programPath) {
  forgetRoot();
  char folder[KSF_PATH_MAX * 2];
  if (programPath && ksExecutableDirectory(programPath, "/../", sizeof folder, folder) && QVCommonDefs(folder))
    return 1;
  for (const char* candidate : kCandidateRoots)
    if (QVCommonDefs(candidate)) return 1;
  return 0;
}

// The checks come before anything is changed, so a refused folder leaves the current root and
// paths as they were.
int QVCommonDefs(const char* folder) {
  if (!folder || strlen(folder) > KSF_PATH_MAX) return 0;
  for (const char* required : {"Library", "bin"}) {
    std::string path = std::string(folder) + "/" + required;
    if (!ksfIsDirectory(path.c_str())) return 0;
  }
  char* root = ksZoneStrdup(nullptr, folder);  // folder may be the old root
  forgetRoot();
  gInstallRoot = root;
  {
    // The guard ends with this block because the loop below calls QVCommonConfigValue, which locks
    // the same non-recursive mutex and would otherwise deadlock.
    Config& c = config();
    std::lock_guard<std::mutex> guard(c.mutex);
    dropText(c);
    c.mayLoad = true;
  }
  for (int key = 0; key < QVPathCount; key++) {
    char value[kPathValueMax + 1];
    // A configured value is taken as written, without the root in front. With root /opt/Quernvale
    // and no Backups line, that path becomes /opt/Quernvale/Backups.
    if (QVCommonConfigValue(kPathKeys[key], value, sizeof value))
      gPaths[key] = ksZoneStrdup(nullptr, value);
    else
      gPaths[key] = ksZoneStrdup(nullptr, (std::string(root) + "/" + kPathKeys[key]).c_str());
  }
  return 1;
}

int QVCommonConfigValue(const char* key, char* buffer, size_t size) {
  if (!key || !*key || size == 0) return 0;
  Config& c = config();
  std::lock_guard<std::mutex> guard(c.mutex);
  // Loading and searching share one lock, so a release from another thread cannot free the text
  // during the search.
  return load(c) && lookUp(c, key, buffer, size);
}

void QVCommonReleaseConfig() {
  Config& c = config();
  std::lock_guard<std::mutex> guard(c.mutex);
  dropText(c);
}

char* QVCommonTransactionLogDirectory(const char* databaseName) {
  const char* folder = gPaths[QVPathTransactionLogs];
  if (!folder || (!ksfIsDirectory(folder) && !ksfMakeDirectory(folder))) return nullptr;
  std::string name = databaseName;
  // Only a final .qv is cut: "sales.qv" gives "sales", while "sales.qv.old" stays whole because
  // its last dot starts another ending.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.compare(dot, std::string::npos, ".qv") == 0) name.resize(dot);
  return ksZoneStrdup(nullptr, (std::string(folder) + "/" + name).c_str());
}

char* QVCommonReadFile(const char* path) {
  int descriptor = ksfOpen(path, 1, 0);
  if (descriptor < 0) {
    char reason[256];
    // This form of strerror_r returns the message, which need not lie in reason, so the result is
    // used and not the buffer.
    std::string text = std::string(path) + ": " + strerror_r(errno, reason, sizeof reason);
    qvprPrintf("Could not open %s", text.c_str());
    return nullptr;
  }
  int64_t size = ksfFileSize(descriptor);
  auto* content = static_cast<char*>(QVCommonMalloc(static_cast<size_t>(size) + 1, "QVChar*5"));
  int64_t count = ksfRead(descriptor, content, size);
  ksfClose(descriptor);
  // A short read counts as failure, so callers get the whole file or NULL, never a part.
  if (count < size) {
    char text[KSF_PATH_MAX + 100];
    snprintf(text, sizeof text, "Problems in reading: %s, l=%" PRId64 ", rl=%" PRId64, path, size, count);
    qvprWriteStandard(text);
    QVCommonFree(content);
    return nullptr;
  }
  content[size] = 0;
  return content;
}
