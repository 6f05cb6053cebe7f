// Process-wide common settings: the debug flag, the install root and the ten
// path settings derived from it or from the configuration file.
//
// The root and the path settings are written at start, before other threads
// run, and only read afterwards; the strings stay valid until the settings
// are made again. The debug flag may be read from any thread.
#pragma once

// The path settings, in the order they are made; each one's key in the
// configuration file is its folder name ("Library", "Databases", ...).
enum QVCommonPathKey {
  QVPathLibrary,
  QVPathDatabases,
  QVPathCollations,
  QVPathTranslations,
  QVPathBackups,
  QVPathTransactionLogs,
  QVPathTemplates,
  QVPathBin,
  QVPathLogFiles,
  QVPathEtc,
  QVPathCount
};

// The common debug flag, set by a program's start-up code from its debug
// option; it allows the allocation trace and the standard error trace log.
void QVCommonSetDebug(int on);
int QVCommonDebug();

// NULL until an install root is found.
const char* QVCommonInstallRoot();
// The path setting, or NULL while no install root is set.
const char* QVCommonPath(QVCommonPathKey key);
// The configuration key (and default folder name) of a path setting.
const char* QVCommonPathKeyName(QVCommonPathKey key);
