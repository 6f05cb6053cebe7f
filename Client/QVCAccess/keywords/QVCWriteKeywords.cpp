// Writes the keyword file of the installation (Library/Keywords.txt) from
// the SQL reader's keyword table: "<count>\n", then one keyword a line, so
// that the client library's keyword list knows every word the reader does.
#include <cstdio>
#include <vector>

#include "QVTokens.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <Keywords.txt>\n", argv[0]);
    return 2;
  }
  std::vector<const char*> words;
  for (int token = 0; token < QVTK_KEYWORD_COUNT; token++)
    if (const char* text = qvtkKeywordText(static_cast<uint16_t>(token))) words.push_back(text);
  FILE* file = fopen(argv[1], "we");
  if (!file) {
    perror(argv[1]);
    return 1;
  }
  fprintf(file, "%zu\n", words.size());
  for (const char* word : words) fprintf(file, "%s\n", word);
  if (fclose(file) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
