/*
 * Wraps POSIX file calls and reduces their outcomes to plain values. Questions about what a path
 * is go through stat, which follows symbolic links. Reads and writes share one retry loop, and the
 * path-splitting calls share one bounded copy. A listing is opened, stepped through and closed in
 * that order, and the entry-name calls describe the entry found by the last successful step.
 * Folder removal calls itself for subfolders, and the durable rename builds on the folder sync and
 * the folder-name split.
 */
#include "KSFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "KSZone.h"

namespace {

int statMode(const char* path, mode_t* mode) {
  struct stat info;
  // A symbolic link whose target is missing fails here, so it counts as not existing.
  if (stat(path, &info) != 0) return 0;
  *mode = info.st_mode;
  return 1;
}

bool isDotOrDotDot(const char* name) {
  // The tests stop at the first mismatch, so name[2] is read only after two dots. A name such as
  // "..a" is an ordinary entry.
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Read and write for the effective user, by the owner/group/other rule.
bool mayReadWrite(const struct stat& info) {
  // The superuser passes whatever the mode bits say.
  if (geteuid() == 0) return true;
  if ((info.st_mode & 0666) == 0666) return true;
  // The first class that fits decides alone. With mode 0066 the owner is refused here, although
  // the group and others may read and write.
  if (info.st_uid == geteuid()) return (info.st_mode & 0600) == 0600;
  if (ksfInGroup(info.st_gid)) return (info.st_mode & 060) == 060;
  return (info.st_mode & 06) == 06;
}

// Copies length bytes of text into buffer, cut to size - 1 and terminated.
char* copyCut(const char* text, size_t length, char* buffer, size_t size) {
  // With no room even for the terminator, the buffer is left untouched.
  if (size == 0) return buffer;
  // For example, 10 characters into a buffer of 4 become 3 characters and the terminator.
  if (length >= size) length = size - 1;
  memmove(buffer, text, length);
  buffer[length] = 0;
  return buffer;
}

// Repeats step (bytes done so far -> bytes moved or -1) until count bytes
// moved, an error other than an interruption, or a step that moves nothing.
template <typename Step>
int64_t transferAll(int64_t count, Step step) {
  // The result is the bytes moved, not -1, even on failure: 60 of 100 bytes followed by an error
  // gives 60. Callers detect trouble by comparing the result with count.
  int64_t done = 0;
  while (done < count) {
    ssize_t n = step(done);
    // An interrupted call moved nothing, so the same step is repeated from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

KSFDirectory* ksfOpenDirectory(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  DIR* stream = fdopendir(descriptor);
  // On success the stream takes over the descriptor, so it is closed by hand just on this path.
  // errno is kept across close, which may change it, so that the caller sees why fdopendir failed.
  if (!stream) {
    int saved = errno;
    close(descriptor);
    errno = saved;
    return nullptr;
  }
  auto* listing = static_cast<KSFDirectory*>(ksZoneCalloc(nullptr, 1, sizeof(KSFDirectory)));
  listing->path = path;
  listing->stream = stream;
  listing->pathLength = strlen(path);
  return listing;
}

int ksfNextEntry(KSFDirectory* listing, const char* pattern) {
  while (struct dirent* entry = readdir(listing->stream)) {
    if (isDotOrDotDot(entry->d_name) || !ksfMatchPattern(pattern, entry->d_name)) continue;
    listing->entryNameLength = strlen(entry->d_name);
    copyCut(entry->d_name, listing->entryNameLength, listing->entryName, sizeof listing->entryName);
    listing->entryType = entry->d_type;
    listing->entryNumber = entry->d_ino;
    return 1;
  }
  return 0;
}

size_t ksfEntryNameLength(const KSFDirectory* listing, int withFolder) {
  // The 1 is for the slash: folder "/tmp" and entry "a.txt" give 4 + 1 + 5 = 10. The terminator is
  // not counted.
  return withFolder ? listing->pathLength + 1 + listing->entryNameLength : listing->entryNameLength;
}

size_t ksfEntryName(const KSFDirectory* listing, int withFolder, char* buffer) {
  size_t length = ksfEntryNameLength(listing, withFolder);
  if (withFolder)
    snprintf(buffer, length + 1, "%s/%s", listing->path, listing->entryName);
  else
    memcpy(buffer, listing->entryName, length + 1);
  return length;
}

void ksfCloseDirectory(KSFDirectory* listing) {
  if (!listing) return;
  // This also closes the descriptor that ksfOpenDirectory opened.
  closedir(listing->stream);
  ksZoneFree(nullptr, listing);
}

int ksfMatchPattern(const char* pattern, const char* name) {
  // Greedy with one backtrack point: the last star may take one more
  // character. Gives the same answers as trying every split, in linear steps
  // per star instead of exponential ones.
  const char* star = nullptr;
  // Where the name is taken up again after the last star. With "*ab" and "aab", "a" matches, then
  // "b" fails against the second "a". The pattern returns to just after the star, resume moves on
  // by one, and "ab" then matches.
  const char* resume = nullptr;
  while (*name) {
    // Tested before the literal comparison, so a star in the pattern acts as a wildcard even when
    // the name has a star at that place.
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern && (*pattern == '%' || *pattern == *name)) {
      pattern++;
      name++;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == '*') pattern++;
  // The name is used up here, so whatever remains of the pattern after its trailing stars would
  // need characters that are not there.
  return *pattern == 0;
}

int ksfRemoveDirectory(const char* path, int recursive, int removeItself) {
  struct stat info;
  // ENOTDIR means that a leading part of the path is not a folder, so nothing can exist under it
  // either.
  if (stat(path, &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return unlink(path) == 0;
  if (!S_ISDIR(info.st_mode)) return 1;

  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = descriptor < 0 ? nullptr : fdopendir(descriptor);
  if (!stream) {
    if (descriptor >= 0) close(descriptor);
    return 0;
  }
  // Entries not yet read are still returned after others were removed, so
  // one pass over the stream sees every entry.
  int result = 1;
  while (struct dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    // Recursive calls pass removeItself as 1, so this exception applies just to the top folder.
    if (isDotOrDotDot(name) || (!removeItself && strcmp(name, ".lock") == 0)) continue;
    char child[KSF_PATH_MAX];
    // snprintf returns the length without the terminator, so 1023 still fits in child and 1024
    // does not. A cut path could name a different file, so the removal stops instead.
    if (snprintf(child, sizeof child, "%s/%s", path, name) >= static_cast<int>(sizeof child)) {
      errno = ENAMETOOLONG;
      result = 0;
      break;
    }
    unsigned type = entry->d_type;
    // Some file systems do not report entry types. lstat looks at the link itself, so a link to a
    // folder gets DT_REG and is unlinked rather than entered.
    if (type == DT_UNKNOWN) {
      struct stat childInfo;
      type = lstat(child, &childInfo) == 0 && S_ISDIR(childInfo.st_mode) ? DT_DIR : DT_REG;
    }
    int removed;
    if (type != DT_DIR)
      removed = unlink(child) == 0;
    else if (recursive)
      removed = ksfRemoveDirectory(child, recursive, 1);
    else
      removed = rmdir(child) == 0;
    // The first failure ends the pass. Entries removed before it stay removed, and the folder
    // itself is kept.
    if (!removed) {
      result = 0;
      break;
    }
  }
  closedir(stream);
  // rmdir refuses a symbolic link to a folder; unlink then removes the link.
  if (result && removeItself && rmdir(path) != 0 && unlink(path) != 0) result = 0;
  return result;
}

int ksfMakeDirectory(const char* path) { return mkdir(path, 0755) == 0; }
int ksfRemoveEmptyDirectory(const char* path) { return rmdir(path) == 0; }

int ksfExists(const char* path) {
  mode_t mode;
  return statMode(path, &mode);
}

int ksfIsDirectory(const char* path) {
  mode_t mode;
  return statMode(path, &mode) && S_ISDIR(mode);
}

int ksfIsRegularFile(const char* path) {
  mode_t mode;
  return statMode(path, &mode) && S_ISREG(mode);
}

int ksfIsFileOrBlockDevice(const char* path) {
  mode_t mode;
  return statMode(path, &mode) && (S_ISREG(mode) || S_ISBLK(mode));
}

int ksfIsReadWritable(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return 0;
  return mayReadWrite(info);
}

int ksfIsWritableDirectory(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  return mayReadWrite(info);
}

int ksfIsParentWritable(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return 0;
  char folder[KSF_PATH_MAX];
  // A folder part of 1024 characters or more is refused, since testing a cut path would answer for
  // another folder.
  if (static_cast<size_t>(slash - path) >= sizeof folder) return 0;
  copyCut(path, static_cast<size_t>(slash - path), folder, sizeof folder);
  return ksfIsWritableDirectory(folder);
}

int ksfIsRelativePath(const char* path) { return path[0] != '/'; }

int64_t ksfModificationTime(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtime);
}

int ksfInGroup(gid_t group) {
  if (group == getegid()) return 1;
  // A size of 0 asks just for the number of supplementary groups, which sizes the vector for the
  // second call.
  int count = getgroups(0, nullptr);
  if (count <= 0) return 0;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // If this call fails, count is -1 and the loop does not run.
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; i++)
    if (groups[static_cast<size_t>(i)] == group) return 1;
  return 0;
}

char* ksfConvertPathToHostFS(const char* path, char* buffer) {
  return copyCut(path, strlen(path), buffer, KSF_PATH_MAX);
}

char* ksfBaseNameInto(const char* path, char* buffer, size_t size, const char* suffix) {
  const char* slash = strrchr(path, '/');
  // A path ending in a slash has an empty base name: "a/b/" gives "".
  const char* base = slash ? slash + 1 : path;
  size_t length = strlen(base);
  if (suffix) {
    size_t suffixLength = strlen(suffix);
    // "dir/a.txt" with suffix ".txt" gives "a". A name equal to the suffix becomes empty, and a
    // suffix longer than the name is ignored before the subtraction could go below zero.
    if (suffixLength <= length && strcmp(base + length - suffixLength, suffix) == 0) length -= suffixLength;
  }
  return copyCut(base, length, buffer, size);
}

char* ksfBaseName(const char* path, const char* suffix) {
  char buffer[KSF_PATH_MAX + 1];
  return ksZoneStrdup(nullptr, ksfBaseNameInto(path, buffer, sizeof buffer, suffix));
}

char* ksfDirectoryNameInto(const char* path, char* buffer, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    // Without a slash the folder is the current one, so "file" gives ".". The two dot names step
    // up instead: "." gives ".." and ".." gives "../..".
    const char* result = strcmp(path, ".") == 0 ? ".." : strcmp(path, "..") == 0 ? "../.." : ".";
    return copyCut(result, strlen(result), buffer, size);
  }
  // The root keeps its slash: "/etc" gives "/", where the general case below would give an empty
  // string.
  if (slash == path) return copyCut("/", 1, buffer, size);
  return copyCut(path, static_cast<size_t>(slash - path), buffer, size);
}

char* ksfDirectoryName(const char* path) {
  char buffer[KSF_PATH_MAX + 1];
  return ksZoneStrdup(nullptr, ksfDirectoryNameInto(path, buffer, sizeof buffer));
}

// rename replaces an existing target atomically; unlinking it first would
// lose the target when the rename then fails.
int ksfRename(const char* from, const char* to) { return rename(from, to) == 0; }

int ksfSyncDirectory(const char* path) {
  // An empty path stands for the current folder, which open would otherwise reject.
  const int descriptor = open(path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  const bool synced = fsync(descriptor) == 0;
  close(descriptor);
  return synced;
}

int ksfDurableRename(const char* from, const char* to) {
  const int descriptor = open(from, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  const bool synced = fsync(descriptor) == 0;
  close(descriptor);
  // Up to this point a failure means that nothing was renamed.
  if (!synced || rename(from, to) != 0) return 0;
  char fromFolder[KSF_PATH_MAX], toFolder[KSF_PATH_MAX];
  ksfDirectoryNameInto(from, fromFolder, sizeof fromFolder);
  ksfDirectoryNameInto(to, toFolder, sizeof toFolder);
  // The target folder is synced first, so the new name is forced to disk before the loss of the
  // old one. A 0 from here on comes after the rename took place, so the caller may find the file
  // under its new name.
  if (!ksfSyncDirectory(toFolder)) return 0;
  // One sync serves both names when the folders are equal. They are compared as text, so "a" and
  // "./a" just cost a second sync.
  return strcmp(fromFolder, toFolder) == 0 || ksfSyncDirectory(fromFolder);
}

int ksfRemoveFile(const char* path) { return unlink(path) == 0; }

int ksfOpen(const char* path, int readOnly, int create) { return ksfOpenWithMode(path, readOnly, create, 0); }

int ksfOpenWithMode(const char* path, int readOnly, int create, int isPrivate) {
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (create) flags |= O_CREAT | O_TRUNC;
  // The mode matters only when the call creates the file, and the process umask may take bits away
  // from it.
  return open(path, flags, isPrivate ? 0600 : 0644);
}

int ksfOpenCreate(const char* path, int readOnly, int create, int isPrivate) {
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  return open(path, flags, isPrivate ? 0600 : 0644);
}

// With O_APPEND each write goes to the end of the file, wherever ksfSeek has left the position.
int ksfOpenAppend(const char* path) { return open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

int64_t ksfRead(int descriptor, void* buffer, int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  return transferAll(count, [&](int64_t done) {
    // After a short read the next step continues behind the bytes already stored and asks just for
    // the rest.
    return read(descriptor, bytes + done, static_cast<size_t>(count - done));
  });
}

int64_t ksfWrite(int descriptor, const void* bytes, int64_t count) {
  const auto* from = static_cast<const char*>(bytes);
  return transferAll(count, [&](int64_t done) {
    return write(descriptor, from + done, static_cast<size_t>(count - done));
  });
}

int ksfSeek(int descriptor, int64_t position) {
  return lseek(descriptor, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

int64_t ksfFileSize(int descriptor) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

int ksfTruncate(int descriptor, int64_t length) { return ftruncate(descriptor, static_cast<off_t>(length)) == 0; }
// The bytes and what reading them needs (the size, the blocks), not the
// times: fsync's write of the inode cost every log commit a second request.
int ksfSync(int descriptor) { return fdatasync(descriptor) == 0; }
int ksfClose(int descriptor) { return close(descriptor) == 0; }

int64_t ksfBlockCount(int descriptor) {
  constexpr int64_t kUnknown = 4000000;
  struct stat info;
  if (fstat(descriptor, &info) != 0) return kUnknown;
  if (S_ISREG(info.st_mode)) {
    struct statvfs volume;
    if (fstatvfs(descriptor, &volume) != 0) return kUnknown;
    // f_blocks counts units of f_frsize bytes: 1000000 units of 4096 bytes give 8000000 blocks of
    // 512. The product is formed in 64 bits before the division, so units smaller than 512 bytes
    // are not rounded to nothing.
    return static_cast<int64_t>(static_cast<uint64_t>(volume.f_frsize) * volume.f_blocks / 512);
  }
  if (S_ISBLK(info.st_mode)) {
    uint64_t bytes = 0;
    // Asks the driver for the device's size in bytes, since fstat gives no useful st_size for a
    // block device.
    if (ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) return kUnknown;
    return static_cast<int64_t>(bytes / 512);
  }
  return kUnknown;
}

int ksfLockFile(int descriptor, int shared, char** message) {
  struct stat info;
  // Other kinds of file report success without a lock. If fstat itself fails, flock is still tried
  // and supplies the error.
  if (fstat(descriptor, &info) == 0 && !S_ISREG(info.st_mode)) return 1;
  int result;
  do {
    // With LOCK_NB a lock held elsewhere fails at once, and that failure ends the loop; only an
    // interruption is retried.
    result = flock(descriptor, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 1;
  if (message) {
    // Building the message may change errno, so the value from flock is kept and put back for the
    // caller.
    int saved = errno;
    char reason[256];
    // This form of strerror_r returns the text, which need not be in reason, so the returned
    // pointer is the one to use.
    const char* text = strerror_r(saved, reason, sizeof reason);
    // The literal covers the prefix with its separator, 19 characters, and the 1 is for the
    // terminator.
    size_t size = strlen("Cannot lock file : ") + strlen(text) + 1;
    *message = static_cast<char*>(ksZoneMalloc(nullptr, size));
    snprintf(*message, size, "%s : %s", "Cannot lock file", text);
    errno = saved;
  }
  return 0;
}
