// Prints the text of Library/DefinitionSchema.sql, made from the catalogue
// tables of sql/checker/QVCatalogueSchema.cpp:
//   build/tools/qvdefschema/qvdefschema > Library/DefinitionSchema.sql
#include <cstdio>
#include <string>

#include "QVCatalogueSchema.h"

int main() {
  const std::string text = qvcatDefinitionSchemaText();
  return fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
