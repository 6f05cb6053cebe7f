// SQL text generation: the execution context's SQL text buffer and the
// writers that turn parse trees (IL1Atom) back into SQL text.
//
// The text written here is what the transaction log keeps and what replay
// parses again, so every writer writes what reads back as the tree it was
// given: names are quoted with embedded quotes doubled, every quoted text
// goes through one writer that doubles "'", operands are parenthesised as
// the tree groups them, a "-" never meets another "-" (that would open a
// comment), and approximate literals keep their exponent.
//
// Buffer (three fields of QVExecuteContext): sqlTextLength bytes written,
// sqlTextCapacity bytes allocated, sqlText the block (null before first use
// and after qvgsqlRelease). Every byte from length up to capacity is zero,
// so the text is terminated whenever length < capacity; the entry points
// add an explicit NUL that counts in the length. The first block is 512
// bytes and stays allocated across statements; an append that does not fit
// grows the block to at least twice its size (one byte: 2 x capacity; n
// bytes: 2 x capacity, or 2 x capacity + n when n > capacity). COMMIT and
// ROLLBACK give a grown block back (qvgsqlRelease); qvgsqlFree frees the
// block with the context. A nested context shares its parent's block and
// hands the fields back when it is popped (QVContextNesting).
//
// The writers never consult the catalogue: a kind without a text writes
// "<expr>" (values) or "<table expr>" (queries), and a statement kind without
// a text writes only its closing ";". They fail only on a tree that no text
// reads back as, rather than write a wrong text: a NUMERIC value that has no
// exact text, a number where the node's kind has a child, a child of a kind
// that its place cannot hold (a stored tree read back garbled or forged), a
// tree nested deeper than QVGSQL_MAX_DEPTH or a text longer than
// QVGSQL_MAX_TEXT. The first writer that meets such a node records why
// (sqlTextFailure, read with qvgsqlFailure); every append after it is
// dropped and every writer returns at once, so a failed text is never
// mistaken for a whole one; the entry points then leave the empty text (the
// closing NUL alone) and return 0. qvgsqlReset clears the failure.
//
// Secrets. The text of a statement that holds a password or a key (SET
// PASSWD, ALTER USER SET PASSWD, ALTER TABLE SET ENCRYPTION ... KEY) reaches
// some log whatever it is for: the transaction log and replication
// (QVGSQL_SECRETS_REPLAY) as much as the SQL log, error reports, debug
// lines and listings (QVGSQL_SECRETS_DISPLAY, the zero of a new context).
// So '*****' stands in place of each secret in both modes; what a replay
// stores instead (a digest, the key enciphered as the database does) is the
// log writer's to add, never the clear secret. The compiled node of each of
// those statements names its secret's slot (il2SecretSlot, IL2Kinds.h).
//
// One context, one thread: nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

constexpr uint32_t QVGSQL_FIRST_BLOCK = 512;
// Writers open at once: far beyond any tree the parser builds (left-deep
// operator chains are written without nesting), and within a session
// thread's stack.
constexpr int32_t QVGSQL_MAX_DEPTH = 1000;
constexpr uint32_t QVGSQL_MAX_TEXT = uint32_t{1} << 30;

enum : int32_t {
  QVGSQL_SECRETS_DISPLAY = 0,
  QVGSQL_SECRETS_REPLAY = 1,
};

// ---- Failure
// Why the text since the last reset could not be written; null when it could.
const char* qvgsqlFailure(const QVExecuteContext* context);
// Records why (a static text); the first failure since the reset is kept.
void qvgsqlFail(QVExecuteContext* context, const char* why);

// ---- Buffer
void qvgsqlReset(QVExecuteContext* context);
void qvgsqlPutChar(QVExecuteContext* context, char c);
// Appends n bytes copied up to a NUL in bytes; the rest of the n positions
// stay zero, and length advances by n.
void qvgsqlAppend(QVExecuteContext* context, const char* bytes, size_t n);
void qvgsqlAppendString(QVExecuteContext* context, const char* text);  // null: nothing
// Frees a grown block (capacity other than 512): text null, length 0.
void qvgsqlRelease(QVExecuteContext* context);
// Frees the block whatever its size; for the owner of the context.
void qvgsqlFree(QVExecuteContext* context);

// ---- Names
// Catalogue rows: column 3 through il1RowServices.qvtGetColumnValue; a null
// row reads "_NA" in the quoted form.
void qvgsqlAppendRowName(QVExecuteContext* context, const void* row);
void qvgsqlAppendQuotedRowName(QVExecuteContext* context, const void* row);
// An Identifier or String node: its character-set introducer (when it has
// one), then its text between double quotes with each '"' doubled. A null
// node or one without text gives the two quotes alone.
void qvgsqlAppendQuotedName(QVExecuteContext* context, const IL1Atom* node);
// Kind 83: MODULE."name"; kind 84: "catalog"."schema"."name" (absent parts
// left out).
void qvgsqlAppendQualifiedName(QVExecuteContext* context, const IL1Atom* node);
// A text between single quotes, each "'" doubled (null: '').
void qvgsqlAppendQuotedText(QVExecuteContext* context, const char* text);
// '*****' in place of a password or key, in every mode; a password's stored
// form ("$qv1$…", a salted hash) is written as it is, for replay.
void qvgsqlAppendSecret(QVExecuteContext* context, const char* text);

// ---- Entry points: reset, the text, one closing NUL counted in the length.
// 1 when the text was written; 0 when the tree cannot be (qvgsqlFailure
// says why), and the buffer holds the closing NUL alone.
int qvgsqlValueExpression(QVExecuteContext* context, const IL1Atom* node);
int qvgsqlQueryExpression(QVExecuteContext* context, const IL1Atom* node);
// A statement or a List of statements, joined by one newline.
int qvgsqlStatements(QVExecuteContext* context, const IL1Atom* node);
// One statement and its ";" (QVGenerateStatement.cpp). A kind without a
// text, an absent node and a kind outside the statement kinds write the ";"
// alone.
void qvgsqlAppendStatement(QVExecuteContext* context, const IL1Atom* node);
// For each statement of the list, one blank and its text with its ";".
void qvgsqlAppendStatementList(QVExecuteContext* context, const IL1Atom* list);

// ---- Statement pieces shared by the statement texts
// Kind 84: the qualified name; any other (kind 83): MODULE."name".
void qvgsqlAppendObjectName(QVExecuteContext* context, const IL1Atom* node);
// "(" name = value, ... ")"; "()" for an absent list.
void qvgsqlAppendAssignmentList(QVExecuteContext* context, const IL1Atom* list);
// " ORDER BY " and the sort specifications joined by ","; nothing for none.
void qvgsqlOrderBy(QVExecuteContext* context, const IL1Atom* list);
// The privilege list, or ALL PRIVILEGES for none.
void qvgsqlPrivileges(QVExecuteContext* context, const IL1Atom* list);
void qvgsqlRoutineDesignator(QVExecuteContext* context, const IL1Atom* node);
// GRANT ... ON ... TO ... [WITH GRANT OPTION] of a kind 108 node.
void qvgsqlGrant(QVExecuteContext* context, const IL1Atom* node);
// USER=..., GROUP=..., *=... of a row-privilege mask.
void qvgsqlPrivilegeMask(QVExecuteContext* context, int32_t mask);

// A new string (QVCommonMalloc, freed with QVCommonFree): prefix, the
// buffer's text (an entry point's, NUL included) with "$" written "_" and
// '"' written '\"', then suffix. Prefix and suffix together stay under 100
// bytes. The semantic-error report uses it for its 485 tuple.
char* _escapeDoubleQuotes(QVExecuteContext* context, const char* prefix, const char* suffix);

// ---- Data types, literals, intervals
void qvgsqlDataType(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlBitLiteral(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlCharacterLiteral(QVExecuteContext* context, const IL1Atom* node);
// Leading precision 2 and fractional precision 6 are defaults, left out.
void qvgsqlIntervalQualifier(QVExecuteContext* context, int32_t leadingPrecision, int32_t startField,
                             int32_t endField, int32_t fractionalPrecision);
// The literal kinds 3-17 and 332; 1 when node was one of them.
int qvgsqlLiteral(QVExecuteContext* context, const IL1Atom* node);

// ---- Value expressions
void qvgsqlExpression(QVExecuteContext* context, const IL1Atom* node);
// 1 when an operand of the infix operator kind is written bare.
int qvgsqlNeedsNoParentheses(const IL1Atom* operand, int operatorKind);
void qvgsqlComparison(QVExecuteContext* context, const char* operatorText, const IL1Atom* node);
void qvgsqlCase(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlRoutineCall(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlDefaultClause(QVExecuteContext* context, const IL1Atom* node);

// ---- Query expressions
void qvgsqlQuery(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlSelect(QVExecuteContext* context, const IL1Atom* node, const char* introducer);
// operand is 1 for the operands of joins, 0 for the items of a FROM list.
void qvgsqlTableReference(QVExecuteContext* context, const IL1Atom* node, int operand);
void qvgsqlJoinTypeWord(QVExecuteContext* context, int32_t joinType);
void qvgsqlValues(QVExecuteContext* context, const IL1Atom* node);
void qvgsqlRowList(QVExecuteContext* context, const IL1Atom* rows);
void qvgsqlIntoList(QVExecuteContext* context, const IL1Atom* list);
// "(" the quoted names separated by "," ")"; nothing for an absent list.
void qvgsqlColumnList(QVExecuteContext* context, const IL1Atom* list);
