/*
 * Runs one request through the tokenizer, the parser and the tree packer, and writes what each
 * stage made as text. qvparseReportTo drives it: tokens are listed as soon as they exist, then the
 * parser runs, and the errors, the verdict, the tree, the optional statement text and the packed
 * words follow. Text passes through an Output, which collects small pieces and calls the writer
 * when enough has gathered. Error tuples arrive by callback during both tokenizing and parsing, so
 * they are held in a Collected until their section is due. The context, its zones and the swapped
 * session services belong to a single run and are released or put back at its end.
 */
#include "QVParseReport.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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
  // The entries must stay in token order without gaps, because the index is the distance from
  // QVTK_BIT_STRING: token 312 gives index 7, "(". That is why the unused number still has an
  // entry.
  static const char* const kSymbols[] = {
      "B'", "X'", "N'", "\"", "%", "&", "'", "(", ")", "*", "*=", "=*", "*=*", "+", ",", "-", "--", ".", "/", ":",
      ";", "<", "=", ">", "?", "[", "]", "||", "<>", ">=", "<=", "..", "{", "}", "(unused)", "identifier",
      "unsigned integer", "number", ".number", "_name", "@'", "|"};
  if (token >= QVTK_BIT_STRING && token <= QVTK_BAR) return kSymbols[token - QVTK_BIT_STRING];
  if (token == QVTK_LEXICAL_ERROR) return "lexical error";
  if (token == QVTK_END_OF_TOKENS) return "end";
  return "?";
}

// Gathers the report in a buffer of bounded size and hands it on whenever the
// buffer fills.
class Output {
 public:
  // write and sink must stay usable until this object is destroyed, because the destructor may
  // still call them with what is left in the buffer.
  Output(QVParseReportWriter write, void* sink) : write_(write), sink_(sink) { buffer_.reserve(kFlushAt + 256); }
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A piece of 64 KB or more skips the buffer, but what was gathered before it goes out first so
  // that the order holds. Smaller pieces are appended before the size is tested, so the buffer can
  // pass 64 KB for a moment but stays below twice that.
  void add(const char* bytes, size_t length) {
    if (length >= kFlushAt) {
      flush();
      write_(sink_, bytes, length);
      return;
    }
    buffer_.append(bytes, length);
    if (buffer_.size() >= kFlushAt) flush();
  }
  void add(const char* text) { add(text, strlen(text)); }
  void add(const std::string& text) { add(text.data(), text.size()); }
  void flush() {
    if (!buffer_.empty()) write_(sink_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  QVParseReportWriter write_;
  void* sink_;
  std::string buffer_;
};

// Appends line to out with every run of 16 lower-case hex digits, and the
// "0x" before one, as "@". One pass; the same result as replacing the
// leftmost matches of (0x)?[0-9a-f]{16} in turn.
void appendMasked(const char* line, std::string* out) {
  // Reads 16 characters without looking at the length, so callers first check that this many are
  // left.
  auto hexRun = [](const char* at) {
    for (int i = 0; i < 16; i++) {
      const char c = at[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  const size_t length = strlen(line);
  size_t i = 0;
  while (i < length) {
    // The prefixed form is tried first, so "0x" and its 16 digits become one "@" instead of "0x@".
    // In a longer run only whole groups of 16 are masked: 20 digits give "@" and the last 4
    // digits.
    if (line[i] == '0' && i + 18 <= length && line[i + 1] == 'x' && hexRun(line + i + 2)) {
      out->push_back('@');
      i += 18;
    } else if (i + 16 <= length && hexRun(line + i)) {
      out->push_back('@');
      i += 16;
    } else {
      out->push_back(line[i++]);
    }
  }
  out->push_back('\n');
}

// The dump callback gets one raw pointer, so the output and a line buffer reused from line to line
// travel together.
struct DumpSink {
  Output* output;
  std::string line;
};

void dumpTo(const IL1Atom* node, int indent, Output* output) {
  DumpSink sink{output, {}};
  il1DumpTo(
      node, indent,
      [](void* raw, const char* line) {
        auto* dump = static_cast<DumpSink*>(raw);
        dump->line.clear();
        appendMasked(line, &dump->line);
        dump->output->add(dump->line);
      },
      &sink);
}

// The error tuples, kept until the token list before them is written. A
// syntax error with an empty text gets what was expected and where.
struct Collected {
  // The context is kept rather than its parser, because this struct is filled before the context
  // has one; collectTuple looks the parser up at each tuple.
  QVExecuteContext* context;
  bool parsing;  // false while tokenizing, when no token is current yet
  std::string errors;
};

// Called back for each error tuple, with the Collected that qvparseReportTo put in
// context.session. The tuple itself is always copied; the explanation is added only to syntax
// errors with an empty text.
void collectTuple(void* session, const char* tuple) {
  auto* collected = static_cast<Collected*>(session);
  std::string& out = collected->errors;
  out += "  ";
  out += tuple;
  int32_t code = 0;
  char kind[3] = {};
  int used = 0;
  const size_t length = strlen(tuple);
  // sscanf returns 2 even when the text after the kind does not match, so used decides: it is set
  // only once the empty quotes and the bracket have matched. For (22, SY, "") it becomes 12, the
  // full length; with any text between the quotes it stays 0.
  if (sscanf(tuple, "(%" SCNd32 ", %2[A-Z], \"\")%n", &code, kind, &used) == 2 && used == static_cast<int>(length) &&
      strcmp(kind, "SY") == 0 && code != QVERR_POSITION_TEXT) {
    const char* expected = qvparseExpectedText(code);
    if (expected) out += std::string("  ") + expected;
    // The parser stands at the token its caret tuple points to.
    const QVTokenParser* parser = collected->context->tokenParser;
    if (collected->parsing && parser) {
      // The last two tokens are end marks. With tokenCount 7, last is 5: position 4 is reported as
      // token 4, position 5 or more as the end of the text. With two tokens or fewer, each
      // position counts as the end.
      const int32_t last = parser->tokenCount > 2 ? parser->tokenCount - 2 : 0;  // the end tokens
      const int32_t at = parser->position;
      out += expected ? ", " : "  ";
      if (at >= last || at < 0) {
        out += "at the end of the text";
      } else {
        out += "at token " + std::to_string(at);
      }
    }
  }
  out += "\n";
}

void writeTokens(const QVTokenParser* parser, Output* output) {
  output->add("tokens\n");
  std::string line;
  // Stops before the two end tokens, matching the limit in collectTuple, so a token number in an
  // error can be found in this list. A line reads like: 3: 340 identifier "abc".
  for (int32_t i = 0; i + 2 < parser->tokenCount; i++) {
    const uint16_t token = parser->tokens[i];
    const char* name = token <= QVTK_LAST_KEYWORD ? qvtkKeywordText(token) : symbolName(token);
    line = "  ";
    line += std::to_string(i);
    line += ": ";
    line += std::to_string(token);
    line += ' ';
    line += name;
    if (parser->texts[i]) {
      line += " \"";
      line += parser->texts[i];
      line += '"';
    }
    line += '\n';
    output->add(line);
  }
}

void writePacked(QVExecuteContext* context, const IL1Atom* list, Output* output) {
  output->add("packed\n");
  // Room for a space, eight hex digits and the terminating NUL, 10 bytes in all.
  char word[12];
  for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    const uint8_t* block = il1PackTree(context, il1ListItem(cell));
    const size_t size = il1PackedSize(block);
    output->add(" ", 1);
    // Words are loaded as big-endian, so bytes 00 00 01 02 print as 00000102 on any host. Each
    // step reads four bytes, which relies on the packed size being a multiple of four.
    for (size_t at = 0; at < size; at += 4) {
      const int n = snprintf(word, sizeof word, " %08" PRIx32, load_be32(block + at));
      output->add(word, static_cast<size_t>(n));
    }
    output->add("\n", 1);
    // Each block lives in the checked-node zone, which nothing else of the
    // report uses: free it before the next statement's.
    il2ReleaseZone(context->il2Zone, nullptr);
    // Clearing the zone pointer lets the next statement start without the freed zone, and keeps
    // the release at the end of qvparseReportTo from freeing it a second time. The mark and the
    // boolean type are reset along with it.
    context->il2Zone = nullptr;
    context->il2Mark = nullptr;
    context->booleanType = nullptr;
  }
}

}  // namespace

// The result points to a string constant, so callers do not free it. On null, collectTuple still
// reports the position, just without an expectation.
const char* qvparseExpectedText(int32_t code) {
  // The numbers the language layer reports without a text, with what a
  // reader can act on; a number whose meaning depends on the production is
  // left out rather than guessed.
  struct Entry {
    int32_t code;
    const char* text;
  };
  static const Entry kTexts[] = {
      {1, "closing quote expected (the literal or quoted name runs to the end)"},
      {3, "binary digit expected in a bit string"},
      {4, "hexadecimal digit expected in a hex string"},
      {5, "shorter name expected (the name is too long)"},
      {6, "at least one binary digit expected"},
      {7, "at least one hexadecimal digit expected"},
      {19, "only one PRIOR expected"},
      {22, "\")\" expected"},
      {23, "value expected (this token cannot start one)"},
      {34, "date string expected after DATE"},
      {35, "valid date text expected"},
      {36, "time string expected after TIME"},
      {37, "valid time text expected"},
      {38, "timestamp string expected after TIMESTAMP"},
      {39, "valid timestamp text expected"},
      {40, "string expected after INTERVAL"},
      {43, "valid interval text expected"},
      {44, "unsigned integer expected"},
      {45, "interval precision or field combination not allowed"},
      {47, "start field expected"},
      {48, "end field expected"},
      {50, "TIME expected after AT"},
      {55, "leading precision below 20 expected"},
      {61, "name expected"},
      {80, "\"(\" expected"},
      {82, "ZONE expected"},
      {92, "KEY expected"},
      {103, "data type expected"},
      {108, "end of the statement expected (\";\" before the next one)"},
      {125, "JOIN expected after CROSS"},
      {126, "JOIN expected"},
      {130, "table reference expected"},
      {131, "query expected"},
      {132, "name expected after AS"},
      {134, "AS expected"},
      {138, "AND expected"},
      {139, "THEN expected"},
      {141, "END expected"},
      {142, "IN expected"},
      {143, "SET expected after CHARACTER"},
      {145, "USING expected"},
      {146, "datetime field expected"},
      {147, "FROM expected"},
      {159, "\",\" expected"},
      {160, "constant value expected"},
      {172, "literal expected"},
      {180, "statement expected"},
      {183, "dynamic parameter not allowed here"},
      {185, "MODULE expected"},
      {186, "\".\" expected after MODULE"},
      {187, "BY expected"},
      {189, "\"*\" expected after \".\""},
      {190, "string expected after a character-set introducer"},
      {200, "large-object handle of 24 characters expected"},
      {220, "table name expected before \".*\""},
      {221, "query expected as the right operand of a set operator"},
      {228, "qualifier without a catalog expected before \".*\""},
      {229, "column expected as a GROUP BY item"},
      {487, "less deeply nested text expected (nesting too deep)"},
      {515, "START WITH not allowed with DISTINCT"},
      {516, "START WITH not allowed with INTO"},
  };
  for (const Entry& entry : kTexts)
    if (entry.code == code) return entry.text;
  return nullptr;
}

std::string qvparseMaskedDump(const IL1Atom* node, int indent) {
  std::string text;
  Output output([](void* sink, const char* bytes, size_t length) { static_cast<std::string*>(sink)->append(bytes, length); },
                &text);
  dumpTo(node, indent, &output);
  // Needed before the return: the destructor would flush only after the result has been formed,
  // and if text was moved out by then, the buffered end of the dump would be lost.
  output.flush();
  return text;
}

int qvparseReportTo(const char* text, size_t length, const QVParseReportOptions* options,
                    QVParseReportWriter write, void* sink) {
  Output output(write, sink);
  QVExecuteContext context{};
  Collected collected{&context, false, {}};
  QVSessionServices services{};
  services.qvsesAddErrorTuple = collectTuple;
  // Remembered before the swap so that it can be put back. From here on, reported errors reach
  // collectTuple.
  const QVSessionServices* previous = qvsesServices();
  qvsesSetServices(&services);

  context.dialect = options->dialect;
  context.dynamicParameters = options->dynamicParameters;
  context.session = &collected;
  // The parser is made ahead of tokenizing here so that position memory is already switched on
  // when the tokens are read.
  if (options->errorPositions) {
    context.tokenParser = qvtpAllocTokenParser(&context);
    qvtpSetTokenPositionMemory(context.tokenParser, 1);
  }
  qvtpTokenize(&context, text, length);
  writeTokens(context.tokenParser, &output);
  // Set only after tokenizing, so errors from the tokenizer carry no token number while those from
  // the parser do.
  collected.parsing = true;
  IL1Atom* list = qvparseStatements(&context);
  // qvparseStatements also stops at a closing word such as END. A stray END at the top level
  // therefore leaves tokens unread without an error of its own, and the request is counted as
  // having one problem.
  const bool allRead = qvtpPeekToken(&context) == QVTK_END_OF_TOKENS;
  int problems = context.errorCount + context.exceptionCount;
  if (problems == 0 && !allRead) problems = 1;
  output.add("errors\n");
  output.add(collected.errors);
  output.add(problems == 0 ? "accepted\n" : "rejected\n");
  output.add("tree\n");
  // The tree is dumped for a rejected request too, showing how far the parser got; only the
  // statement text below depends on acceptance.
  dumpTo(list, 2, &output);
  if (options->writeStatementText && problems == 0) {
    output.add("text\n");
    std::string statement;
    for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
      statement = "  ";
      // The string already holds the indent, so the callback has to append to it and not assign.
      options->writeStatementText(&context, il1ListItem(cell), &statement);
      statement += "\n";
      output.add(statement);
    }
  }
  writePacked(&context, list, &output);
  output.flush();

  // No return lies between the swap and this line. An early return added there would leave later
  // errors going to a collector that no longer exists.
  qvsesSetServices(previous);
  qvtpRelease(context.tokenParser);
  // The statement list must not be used after the zones are released, so every section that walks
  // it has to come before.
  il1ReleaseZone(context.il1Zone, nullptr);
  il2ReleaseZone(context.il2Zone, nullptr);
  return problems;
}

int qvparseReport(const char* text, size_t length, const QVParseReportOptions* options, std::string* out) {
  return qvparseReportTo(
      text, length, options,
      [](void* sink, const char* bytes, size_t n) { static_cast<std::string*>(sink)->append(bytes, n); }, out);
}
