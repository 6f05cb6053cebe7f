/*
 * Resolves a program name to a file the effective user may run, and from there to the folder that
 * holds it. The search writes each candidate into the caller's buffer and tests it there, so after
 * a failure the buffer may still hold the last attempt. The folder lookup starts from that buffer,
 * builds the absolute form in its own storage and copies it back only when it fits.
 */
#include "KSPaths.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KSFile.h"

namespace {

// One permission class decides, as in the kernel: with mode 0655 the owner is refused although the
// group and others may run the file. For root a single execute bit in any class is enough.
bool mayExecute(const struct stat& info) {
  mode_t mode = info.st_mode;
  if ((mode & 0111) == 0111) return true;
  if (geteuid() == 0) return (mode & 0111) != 0;
  if (info.st_uid == geteuid()) return (mode & 0100) != 0;
  if (ksfInGroup(info.st_gid)) return (mode & 010) != 0;
  return (mode & 01) != 0;
}

// Copies candidate, cut to size - 1, into pathBuffer and tests it.
bool qualifies(const std::string& candidate, size_t size, char* pathBuffer) {
  if (size == 0) return false;
  // The terminator needs a byte, so with size 8 a candidate of 8 characters keeps 7.
  size_t length = candidate.size() < size ? candidate.size() : size - 1;
  memcpy(pathBuffer, candidate.data(), length);
  pathBuffer[length] = 0;
  struct stat info;
  return stat(pathBuffer, &info) == 0 && (info.st_mode & S_IFDIR) == 0 && mayExecute(info);
}

bool isAbsolute(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/';
}

}  // namespace

// Keeps the components on a stack that ".." pops, then joins what is left: "a/./b//../c" leaves a
// and c, giving "a/c".
char* ksNormalizePath(char* path) {
  bool absolute = path[0] == '/';
  std::vector<std::string> kept;
  const char* cursor = path;
  while (*cursor) {
    const char* end = strchr(cursor, '/');
    if (!end) end = cursor + strlen(cursor);
    std::string component(cursor, static_cast<size_t>(end - cursor));
    cursor = *end ? end + 1 : end;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(component);
      continue;
    }
    kept.push_back(component);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  // Never longer than the input, so it fits in place.
  memcpy(path, result.c_str(), result.size() + 1);
  // For an empty result path holds an empty string; only the return value is NULL.
  return result.empty() ? nullptr : path + result.size();
}

char* ksFindExecutable(const char* name, size_t size, char* pathBuffer) {
  if (strchr(name, '/')) return qualifies(name, size, pathBuffer) ? pathBuffer : nullptr;
  const char* search = getenv("PATH");
  if (!search) return nullptr;
  const char* element = search;
  while (true) {
    const char* end = strchr(element, ':');
    if (!end) end = element + strlen(element);
    std::string folder(element, static_cast<size_t>(end - element));
    if (qualifies(folder + "/" + name, size, pathBuffer)) return pathBuffer;
    if (!*end) return nullptr;
    element = end + 1;
  }
}

char* ksExecutableDirectory(const char* programName, const char* suffix, size_t size, char* pathBuffer) {
  if (!ksFindExecutable(programName, size, pathBuffer)) return nullptr;
  std::string folder = pathBuffer;
  size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return nullptr;  // cut away by size
  folder.resize(slash);
  // Appended without a separator, so a suffix brings its own "/": "/usr/bin" with "/../lib"
  // normalises to "/usr/lib".
  if (suffix) folder += suffix;
  if (!isAbsolute(folder)) {
    char current[KSF_PATH_MAX * 4];
    if (!getcwd(current, sizeof current)) return nullptr;
    folder = std::string(current) + "/" + folder;
  }
  std::vector<char> normal(folder.begin(), folder.end());
  normal.push_back(0);
  ksNormalizePath(normal.data());
  size_t length = strlen(normal.data());
  // The length leaves out the terminator, so a folder of 10 characters needs a size of at least
  // 11.
  if (length >= size) return nullptr;
  memcpy(pathBuffer, normal.data(), length + 1);
  return pathBuffer;
}
