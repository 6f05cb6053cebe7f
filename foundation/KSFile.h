// File utilities: folder listings with a simple wildcard pattern, recursive
// folder removal, permission checks as the effective user, path splitting,
// opening files with the system's fixed flags and modes, 64-bit transfers that
// retry interrupted calls, and advisory locks.
//
// Every result is a plain value: 1 or 0, a count, -1 or NULL; errno is left
// as the failing system call set it. Paths are at most 1024 bytes.
//
// Nothing here locks. A listing belongs to the thread that opened it. Every
// descriptor (and folder stream) is opened close-on-exec.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

constexpr size_t KSF_PATH_MAX = 1024;

// A folder listing. The folder path is kept by reference: the caller keeps
// it alive until ksfCloseDirectory.
struct KSFDirectory {
  const char* path;
  DIR* stream;
  size_t pathLength;
  char entryName[256];  // the current entry
  size_t entryNameLength;
  int entryType;        // DT_* of the current entry
  ino_t entryNumber;
};

// Folders.
KSFDirectory* ksfOpenDirectory(const char* path);
// Next entry (never "." or "..") whose name matches pattern; 1, or 0 at the end.
int ksfNextEntry(KSFDirectory* listing, const char* pattern);
// Writes the entry's name, or "<folder>/<name>" with withFolder set, into
// buffer, which must hold ksfEntryNameLength + 1 bytes; returns the length.
size_t ksfEntryName(const KSFDirectory* listing, int withFolder, char* buffer);
size_t ksfEntryNameLength(const KSFDirectory* listing, int withFolder);
void ksfCloseDirectory(KSFDirectory* listing);
// "*" matches any run of characters, "%" exactly one; others match themselves.
int ksfMatchPattern(const char* pattern, const char* name);
// Removes a folder's content, and the folder too with removeItself set.
// ".lock" entries directly in the folder stay unless the folder goes;
// subfolders go whole. Symbolic links inside are unlinked, never followed.
// A regular file or block device is unlinked. A path that does not exist
// counts as removed (1); a folder that cannot be opened or emptied gives 0.
// Without recursive, a subfolder is removed only when empty.
int ksfRemoveDirectory(const char* path, int recursive, int removeItself);
int ksfMakeDirectory(const char* path);  // mode 0755
int ksfRemoveEmptyDirectory(const char* path);

// Tests.
int ksfExists(const char* path);
int ksfIsDirectory(const char* path);
int ksfIsRegularFile(const char* path);
int ksfIsFileOrBlockDevice(const char* path);
// A regular file or block device the effective user may read and write.
int ksfIsReadWritable(const char* path);
// A folder the effective user may read and write.
int ksfIsWritableDirectory(const char* path);
// The part before the last "/" passes ksfIsWritableDirectory; 0 when the
// path has no "/" after its first character.
int ksfIsParentWritable(const char* path);
int ksfIsRelativePath(const char* path);
// Seconds since 1970, or -1 when the path cannot be examined.
int64_t ksfModificationTime(const char* path);
// Whether the effective group or one of the supplementary groups is group.
int ksfInGroup(gid_t group);

// Names and paths. The ...Into forms cut the result to size - 1 characters
// and always terminate it; the others return a new string of the default zone.
char* ksfConvertPathToHostFS(const char* path, char* buffer);  // buffer of KSF_PATH_MAX
char* ksfBaseNameInto(const char* path, char* buffer, size_t size, const char* suffix);
char* ksfBaseName(const char* path, const char* suffix);
char* ksfDirectoryNameInto(const char* path, char* buffer, size_t size);
char* ksfDirectoryName(const char* path);
// Renames, replacing an existing target; a failed rename leaves the target.
int ksfRename(const char* from, const char* to);
// Makes the folder's entries durable (fsync of the folder itself); 1 on success.
int ksfSyncDirectory(const char* path);
// A rename that survives a crash: the file's bytes are synced before the
// rename, so the new name never shows an unwritten file, and the folders of
// both names afterwards, so the rename itself is on disk when it returns 1.
// A failure before the rename leaves both names as they were.
int ksfDurableRename(const char* from, const char* to);
int ksfRemoveFile(const char* path);

// Open files. A new file gets mode 0644, or 0600 with isPrivate set.
int ksfOpen(const char* path, int readOnly, int create);  // create truncates
int ksfOpenWithMode(const char* path, int readOnly, int create, int isPrivate);
int ksfOpenCreate(const char* path, int readOnly, int create, int isPrivate);  // never truncates
int ksfOpenAppend(const char* path);
// Move all count bytes unless the system fails or a call moves nothing.
int64_t ksfRead(int descriptor, void* buffer, int64_t count);
int64_t ksfWrite(int descriptor, const void* bytes, int64_t count);
int ksfSeek(int descriptor, int64_t position);
int64_t ksfFileSize(int descriptor);  // 0 when it cannot be told
int ksfTruncate(int descriptor, int64_t length);
int ksfSync(int descriptor);
int ksfClose(int descriptor);
// 512-byte blocks behind the file: its whole file system for a regular
// file, the device for a block device; 4000000 when it cannot be told.
int64_t ksfBlockCount(int descriptor);
// Non-blocking advisory lock on the whole open file (per open file, so it
// also excludes another open of the same file). Only regular files are
// locked. On failure, *message (when not NULL) receives a new string of the
// default zone: "Cannot lock file : <reason>".
int ksfLockFile(int descriptor, int shared, char** message);
