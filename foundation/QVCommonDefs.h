// Process-wide common settings: the debug flag, the install root and the ten
// path settings derived from it or from the configuration file
// "<root>/Library/Quernvale.config"; whole-file reads.
//
// The root and the path settings are written at start, before other threads
// run, and only read afterwards; the strings stay valid until the settings
// are made again. The debug flag may be read from any thread. The
// configuration text has a mutex of its own: look-ups and releases may come
// from any thread.
//
// Configuration lines: blanks and tabs, the key as a whole token, optional
// blanks and tabs, "=", optional blanks and tabs, then the value up to the
// line end; a value that starts with a double quote runs to the next double
// quote instead (still stopping at the line end). Trailing blanks and tabs of
// a value are cut. The first line that sets the key wins. There are no
// comments and no escapes.
#pragma once

#include <cstddef>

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

// Forgets any root, then takes the parent of the program's folder when it
// qualifies, else the first qualifying one of the fixed candidate roots
// (/Library/Quernvale, /Local/Library/Quernvale, /opt/Quernvale,
// /usr/Quernvale, /usr/lib/Quernvale, /usr/local/Quernvale,
// /usr/local/share/Quernvale). 1 when a root is set.
int QVCommonFindInstallRoot(const char* programPath);
// Takes folder as the install root when it holds the folders Library and bin
// (and is at most 1024 bytes long): sets the root and each path setting, in
// order, to its configuration value or "<root>/<key>". 1 when taken. A new
// root drops the configuration text of the old one.
int QVCommonDefs(const char* folder);

// Copies the value of key into buffer, at most size - 1 characters and a
// terminator. 0 when key is NULL or empty, size is 0, the configuration file
// cannot be loaded (later look-ups then fail at once, until a new root is
// set) or the key has no setting.
int QVCommonConfigValue(const char* key, char* buffer, size_t size);
// Frees the loaded configuration text; the next look-up reads the file again.
void QVCommonReleaseConfig();

// Makes the TransactionLogs folder when missing; returns a new string of the
// default zone "<folder>/<database name without a final .qv>", or NULL.
char* QVCommonTransactionLogDirectory(const char* databaseName);
// The whole file as a new terminated string from QVCommonMalloc (tag
// "QVChar*5"); NULL after writing the reason to the standard output log.
char* QVCommonReadFile(const char* path);
