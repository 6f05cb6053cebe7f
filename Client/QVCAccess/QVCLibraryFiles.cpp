/*
 * Locates the Library folder through QVCommonPath, else from the running program's own path, then
 * reads one file of it in pieces.
 */
#include "QVCLibraryFiles.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "QVCommonDefs.h"

std::string qvcReadLibraryFile(const char* name, long maximum) {
  std::string library;
  if (const char* path = QVCommonPath(QVPathLibrary)) {
    library = path;
  } else {
    char program[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
      program[length] = 0;
      if (QVCommonFindInstallRoot(program) && QVCommonPath(QVPathLibrary)) library = QVCommonPath(QVPathLibrary);
    }
  }
  if (library.empty()) return "";
  FILE* file = fopen((library + "/" + name).c_str(), "re");
  if (!file) return "";
  std::string text;
  char piece[8192];
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, file)) > 0) {
    text.append(piece, got);
    // Tested after each piece, so an oversized file is not read to its end; exactly maximum bytes
    // still pass.
    if (static_cast<long>(text.size()) > maximum) {
      text.clear();
      break;
    }
  }
  fclose(file);
  return text;
}
