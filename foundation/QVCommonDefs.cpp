#include "QVCommonDefs.h"

#include <atomic>

namespace {

std::atomic<int> gDebug{0};
char* gInstallRoot;
char* gPaths[QVPathCount];

constexpr const char* kPathKeys[QVPathCount] = {
    "Library", "Databases", "Collations", "Translations", "Backups",
    "TransactionLogs", "Templates", "bin", "LogFiles", "etc",
};

}  // namespace

void QVCommonSetDebug(int on) { gDebug = on ? 1 : 0; }
int QVCommonDebug() { return gDebug; }

const char* QVCommonInstallRoot() { return gInstallRoot; }
const char* QVCommonPath(QVCommonPathKey key) { return key < QVPathCount ? gPaths[key] : nullptr; }
const char* QVCommonPathKeyName(QVCommonPathKey key) { return key < QVPathCount ? kPathKeys[key] : nullptr; }
