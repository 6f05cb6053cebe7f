#include "QVParseReport.h"

#include <cinttypes>
#include <cstdio>
#include <regex>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "QVExecuteContext.h"
#include "QVParseStatements.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"
#include "QVTokens.h"

namespace {

// Spellings of the tokens 305 to 346 and of the two special ones.
const char* symbolName(uint16_t token) {
  static const char* const kSymbols[] = {
      "B'", "X'", "N'", "\"", "%", "&", "'", "(", ")", "*", "*=", "=*", "*=*", "+", ",", "-", "--", ".", "/", ":",
      ";", "<", "=", ">", "?", "[", "]", "||", "<>", ">=", "<=", "..", "{", "}", "(unused)", "identifier",
      "unsigned integer", "number", ".number", "_name", "@'", "|"};
  if (token >= QVTK_BIT_STRING && token <= QVTK_BAR) return kSymbols[token - QVTK_BIT_STRING];
  if (token == QVTK_LEXICAL_ERROR) return "lexical error";
  if (token == QVTK_END_OF_TOKENS) return "end";
  return "?";
}

struct Collected {
  std::string* out;
};

void collectTuple(void* session, const char* tuple) {
  std::string& out = *static_cast<Collected*>(session)->out;
  out += "  ";
  out += tuple;
  out += "\n";
}

}  // namespace

std::string qvparseMaskedDump(const IL1Atom* node, int indent) {
  std::string text;
  il1DumpTo(
      node, indent,
      [](void* sink, const char* line) {
        static const std::regex address("(0x)?[0-9a-f]{16}");
        *static_cast<std::string*>(sink) += std::regex_replace(line, address, "@") + "\n";
      },
      &text);
  return text;
}

int qvparseReport(const char* text, size_t length, const QVParseReportOptions* options, std::string* out) {
  std::string errors;
  Collected collected{&errors};
  QVSessionServices services{};
  services.qvsesAddErrorTuple = collectTuple;
  const QVSessionServices* previous = qvsesServices();
  qvsesSetServices(&services);

  QVExecuteContext context{};
  context.dialect = options->dialect;
  context.dynamicParameters = options->dynamicParameters;
  context.session = &collected;
  if (options->errorPositions) {
    context.tokenParser = qvtpAllocTokenParser(&context);
    qvtpSetTokenPositionMemory(context.tokenParser, 1);
  }
  qvtpTokenize(&context, text, length);
  *out += "tokens\n";
  const QVTokenParser* parser = context.tokenParser;
  for (int32_t i = 0; i + 2 < parser->tokenCount; i++) {
    uint16_t token = parser->tokens[i];
    const char* name = token <= QVTK_LAST_KEYWORD ? qvtkKeywordText(token) : symbolName(token);
    *out += "  " + std::to_string(i) + ": " + std::to_string(token) + " " + name;
    if (parser->texts[i]) *out += std::string(" \"") + parser->texts[i] + "\"";
    *out += "\n";
  }
  IL1Atom* list = qvparseStatements(&context);
  bool allRead = qvtpPeekToken(&context) == QVTK_END_OF_TOKENS;
  int problems = context.errorCount + context.exceptionCount;
  if (problems == 0 && !allRead) problems = 1;
  *out += "errors\n" + errors;
  *out += problems == 0 ? "accepted\n" : "rejected\n";
  *out += "tree\n" + qvparseMaskedDump(list, 2);
  if (options->writeStatementText && problems == 0) {
    *out += "text\n";
    for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
      *out += "  ";
      options->writeStatementText(&context, il1ListItem(cell), out);
      *out += "\n";
    }
  }
  *out += "packed\n";
  for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    const uint8_t* block = il1PackTree(&context, il1ListItem(cell));
    size_t size = il1PackedSize(block);
    std::string words = " ";
    char word[12];
    for (size_t at = 0; at < size; at += 4) {
      snprintf(word, sizeof word, " %08" PRIx32, load_be32(block + at));
      words += word;
    }
    *out += words + "\n";
  }

  qvsesSetServices(previous);
  qvtpRelease(context.tokenParser);
  il1ReleaseZone(context.il1Zone, nullptr);
  il2ReleaseZone(context.il2Zone, nullptr);
  return problems;
}
