// The SQL text buffer, names and the entry points.
//
// The block keeps every byte beyond the length zero: growth zeroes the new
// part, a reset zeroes the whole block, and appends only write below the new
// length. That is what lets an append copy just the bytes it has and still
// leave a terminated text, and what lets a reset keep a grown block.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "IL1Atom.h"
#include "QVCommonAlloc.h"
#include "QVGenerateInternal.h"

namespace {

// Grows the block so that need more bytes fit, by the rule for a count of n.
void grow(QVExecuteContext* context, size_t n) {
  uint32_t capacity = context->sqlTextCapacity;
  size_t growth = n <= capacity ? capacity : capacity + n;
  size_t bigger = capacity + growth;
  context->sqlText = static_cast<char*>(QVCommonRealloc(context->sqlText, bigger, "QVGenerateSQL*2"));
  std::memset(context->sqlText + capacity, 0, growth);
  context->sqlTextCapacity = static_cast<uint32_t>(bigger);
}

// The first block, for an append before any reset.
void ensureBlock(QVExecuteContext* context) {
  if (context->sqlText) return;
  context->sqlText = static_cast<char*>(QVCommonCalloc(1, QVGSQL_FIRST_BLOCK, "QVGenerateSQL*1"));
  context->sqlTextCapacity = QVGSQL_FIRST_BLOCK;
  context->sqlTextLength = 0;
}

// Whether n more bytes may be appended: not after a failure, and not past
// the longest text (which fails it).
bool fits(QVExecuteContext* context, size_t n) {
  if (context->sqlTextFailure) return false;
  if (n > QVGSQL_MAX_TEXT - context->sqlTextLength) {
    qvgsqlFail(context, "the SQL text would be longer than the text buffer allows");
    return false;
  }
  return true;
}

const char* rowColumnText(const void* row, uint32_t* length) {
  *length = 0;
  if (!row || !il1RowServices.qvtGetColumnValue) return nullptr;
  return static_cast<const char*>(il1RowServices.qvtGetColumnValue(row, 3, length));
}

void appendDoubled(QVExecuteContext* context, const char* text, char quote) {
  qvgsqlPutChar(context, quote);
  if (text) {
    for (const char* run = text;;) {
      const char* q = std::strchr(run, quote);
      if (!q) {
        qvgsqlAppendString(context, run);
        break;
      }
      qvgsql::appendKnown(context, run, static_cast<size_t>(q - run) + 1);
      qvgsqlPutChar(context, quote);
      run = q + 1;
    }
  }
  qvgsqlPutChar(context, quote);
}

// An introducer: "_" and the first part as the lexer gave it, then the
// further parts quoted (a part may itself be an introducer).
}  // namespace

namespace qvgsql {

void appendIntroducer(QVExecuteContext* context, const IL1Atom* characterSet) {
  Nesting nesting(context);
  if (!nesting.open()) return;
  if (il1Kind(characterSet) == qvgsql::kIdentifier) {
    qvgsqlPutChar(context, '_');
    qvgsqlAppendString(context, gsText(context, characterSet));
    return;
  }
  bool first = true;
  for (int slot = 1; slot <= 3; slot++) {
    const IL1Atom* part = gsChild(context, characterSet, slot);
    if (!part) continue;
    if (!first) qvgsqlPutChar(context, '.');
    if (first || il1Kind(part) == qvgsql::kCharacterSet) {
      appendIntroducer(context, part);
    } else {
      qvgsqlAppendQuotedName(context, part);
    }
    first = false;
  }
}

}  // namespace qvgsql

namespace {

// The closing NUL of an entry point; after a failure the text written so
// far is dropped and the NUL stands alone.
int closeText(QVExecuteContext* context) {
  if (!context->sqlTextFailure) {
    qvgsqlPutChar(context, '\0');
    return 1;
  }
  std::memset(context->sqlText, 0, context->sqlTextLength);
  context->sqlTextLength = 1;
  return 0;
}


}  // namespace

const char* qvgsqlFailure(const QVExecuteContext* context) { return context->sqlTextFailure; }

void qvgsqlFail(QVExecuteContext* context, const char* why) {
  if (!context->sqlTextFailure) context->sqlTextFailure = why;
}

void qvgsqlReset(QVExecuteContext* context) {
  context->sqlTextFailure = nullptr;
  context->sqlTextDepth = 0;
  context->sqlTextLength = 0;
  if (!context->sqlText) {
    ensureBlock(context);
  } else {
    std::memset(context->sqlText, 0, context->sqlTextCapacity);
  }
}

void qvgsqlPutChar(QVExecuteContext* context, char c) {
  if (!fits(context, 1)) return;
  ensureBlock(context);
  if (context->sqlTextLength + 1 > context->sqlTextCapacity) grow(context, 1);
  context->sqlText[context->sqlTextLength++] = c;
}

void qvgsqlAppend(QVExecuteContext* context, const char* bytes, size_t n) {
  if (!fits(context, n)) return;
  ensureBlock(context);
  if (context->sqlTextLength + n > context->sqlTextCapacity) grow(context, n);
  // The positions past a NUL in bytes are zero already.
  size_t copied = bytes ? strnlen(bytes, n) : 0;
  if (copied) std::memcpy(context->sqlText + context->sqlTextLength, bytes, copied);
  context->sqlTextLength += static_cast<uint32_t>(n);
}

void qvgsqlAppendString(QVExecuteContext* context, const char* text) {
  if (text) qvgsql::appendKnown(context, text, std::strlen(text));
}

void qvgsqlRelease(QVExecuteContext* context) {
  if (!context->sqlText || context->sqlTextCapacity == QVGSQL_FIRST_BLOCK) return;
  QVCommonFree(context->sqlText);
  context->sqlText = nullptr;
  context->sqlTextLength = 0;
}

void qvgsqlFree(QVExecuteContext* context) {
  QVCommonFree(context->sqlText);
  context->sqlText = nullptr;
  context->sqlTextLength = context->sqlTextCapacity = 0;
}

void qvgsqlAppendRowName(QVExecuteContext* context, const void* row) {
  uint32_t length;
  const char* text = rowColumnText(row, &length);
  if (text) qvgsqlAppend(context, text, length);
}

void qvgsqlAppendQuotedRowName(QVExecuteContext* context, const void* row) {
  uint32_t length;
  const char* text = row ? rowColumnText(row, &length) : nullptr;
  qvgsqlPutChar(context, '"');
  if (!row) {
    qvgsql::word(context, "_NA");
  } else if (text) {
    // A stored name is quoted like a parsed one: an embedded quote doubled.
    for (uint32_t i = 0; i < length && text[i]; i++) {
      qvgsqlPutChar(context, text[i]);
      if (text[i] == '"') qvgsqlPutChar(context, '"');
    }
  }
  qvgsqlPutChar(context, '"');
}

void qvgsqlAppendQuotedName(QVExecuteContext* context, const IL1Atom* node) {
  if (il1Kind(node) == qvgsql::kIdentifier || il1Kind(node) == qvgsql::kString) {
    if (const IL1Atom* characterSet = gsChild(context, node, 1)) {
      qvgsql::appendIntroducer(context, characterSet);
      // A qualified set ends in a quoted part; the name's quote would
      // otherwise join it as one doubled quote.
      if (context->sqlTextLength > 0 && context->sqlText[context->sqlTextLength - 1] == '"')
        qvgsqlPutChar(context, ' ');
    }
  }
  appendDoubled(context, gsText(context, node), '"');
}

void qvgsqlAppendQuotedText(QVExecuteContext* context, const char* text) { appendDoubled(context, text, '\''); }

void qvgsqlAppendQualifiedName(QVExecuteContext* context, const IL1Atom* node) {
  if (il1Kind(node) == qvgsql::kLocalTableName) {
    qvgsql::word(context, "MODULE.");
    qvgsqlAppendQuotedName(context, gsChild(context, node, 1));
    return;
  }
  for (int slot = 1; slot <= 2; slot++) {
    if (const IL1Atom* part = gsChild(context, node, slot)) {
      qvgsqlAppendQuotedName(context, part);
      qvgsqlPutChar(context, '.');
    }
  }
  qvgsqlAppendQuotedName(context, gsChild(context, node, 3));
}

int qvgsqlValueExpression(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlReset(context);
  qvgsqlExpression(context, node);
  return closeText(context);
}

int qvgsqlQueryExpression(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlReset(context);
  qvgsqlQuery(context, node);
  return closeText(context);
}

int qvgsqlStatements(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlReset(context);
  if (il1Kind(node) == qvgsql::kList) {
    for (const IL1Atom* cell = node; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
      qvgsqlAppendStatement(context, gsListItem(context, cell));
      if (gsListNext(context, cell)) qvgsqlPutChar(context, '\n');
    }
  } else {
    qvgsqlAppendStatement(context, node);
  }
  return closeText(context);
}

char* _escapeDoubleQuotes(QVExecuteContext* context, const char* prefix, const char* suffix) {
  uint32_t length = context->sqlTextLength;
  auto* out = static_cast<char*>(QVCommonMalloc(2 * static_cast<size_t>(length) + 100, "_escapeDoubleQuotes"));
  size_t at = std::strlen(prefix);
  std::memcpy(out, prefix, at);
  for (uint32_t i = 0; i < length; i++) {
    char c = context->sqlText[i];
    if (c == '$') {
      c = '_';
    } else if (c == '"') {
      out[at++] = '\\';
    }
    out[at++] = c;
  }
  // The suffix goes over the text's closing NUL (the last byte copied).
  if (length > 0) at--;
  std::memcpy(out + at, suffix, std::strlen(suffix) + 1);
  return out;
}

namespace qvgsql {

void appendKnown(QVExecuteContext* context, const char* bytes, size_t n) {
  if (!fits(context, n)) return;
  ensureBlock(context);
  if (context->sqlTextLength + n > context->sqlTextCapacity) grow(context, n);
  std::memcpy(context->sqlText + context->sqlTextLength, bytes, n);
  context->sqlTextLength += static_cast<uint32_t>(n);
}

void appendInt(QVExecuteContext* context, int64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%" PRId64, value);
  appendKnown(context, digits, static_cast<size_t>(n));
}

void appendValueList(QVExecuteContext* context, const IL1Atom* list, const char* separator) {
  size_t separatorLength = std::strlen(separator);
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlExpression(context, gsListItem(context, cell));
    if (gsListNext(context, cell)) appendKnown(context, separator, separatorLength);
  }
}

void appendSeparatedValue(QVExecuteContext* context, const IL1Atom* node) {
  uint32_t start = context->sqlTextLength;
  qvgsqlExpression(context, node);
  if (context->sqlTextLength > start && context->sqlText[start] == '-') insertChar(context, start, ' ');
}

void insertChar(QVExecuteContext* context, uint32_t at, char c) {
  // Rare: move the text from at one byte on and put c in front.
  qvgsqlPutChar(context, '\0');
  if (context->sqlTextFailure) return;
  char* text = context->sqlText + at;
  std::memmove(text + 1, text, context->sqlTextLength - 1 - at);
  *text = c;
}

bool Nesting::failed() const {
  if (!context_->sqlTextFailure) qvgsqlFail(context_, "the tree is nested too deeply to be written as SQL text");
  return false;
}

bool isQueryNode(const IL1Atom* node) {
  if (!node || il1WordCount(node) < 3) return false;
  int32_t marker = il1FirstSlotValue(node);
  return marker == kJoinMarker || marker == kQueryMarker;
}

}  // namespace qvgsql

namespace {

// Bit i set when letter i of the kind's signature is one of letters.
std::array<uint64_t, IL1KindCount + 1> slotsOf(const char* letters) {
  std::array<uint64_t, IL1KindCount + 1> slots{};
  for (int kind = 0; kind < IL1KindCount; kind++) {
    const char* signature = il1KindSignatureOf(kind);
    for (int i = 0; i < 64 && signature[i] != '\0'; i++)
      if (std::strchr(letters, signature[i])) slots[kind] |= uint64_t{1} << i;
  }
  return slots;
}

const std::array<uint64_t, IL1KindCount + 1> kNodeSlots = slotsOf("n");
const std::array<uint64_t, IL1KindCount + 1> kReferenceSlots = slotsOf("ns");

}  // namespace

const uint64_t* const gsNodeSlots = kNodeSlots.data();
const uint64_t* const gsReferenceSlots = kReferenceSlots.data();

void gsNotANode(QVExecuteContext* context) {
  qvgsqlFail(context, "a parse tree holds a number where the text needs a node");
}

void gsNotANumber(QVExecuteContext* context) {
  qvgsqlFail(context, "a parse tree holds a node where the text needs a number");
}

const char* gsText(QVExecuteContext* context, const IL1Atom* node) {
  if (!node) return nullptr;
  const int kind = il1Kind(node);
  if (kind != qvgsql::kIdentifier && kind != qvgsql::kString) {
    qvgsqlFail(context, "a parse tree holds another node where the text needs a name or a string");
    return nullptr;
  }
  return il1WordCount(node) >= 4 ? il1NodeText(node) : nullptr;
}

namespace {

bool isListCell(QVExecuteContext* context, const IL1Atom* cell) {
  if (il1Kind(cell) == qvgsql::kList && il1WordCount(cell) >= 4) return true;
  qvgsqlFail(context, "a parse tree holds another node where the text needs a list");
  return false;
}

}  // namespace

const IL1Atom* gsListItem(QVExecuteContext* context, const IL1Atom* cell) {
  return cell && isListCell(context, cell) ? il1ListItem(cell) : nullptr;
}

const IL1Atom* gsListNext(QVExecuteContext* context, const IL1Atom* cell) {
  return cell && isListCell(context, cell) ? il1ListNext(cell) : nullptr;
}
