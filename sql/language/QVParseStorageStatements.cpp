/*
 * Parses the statements that lay out storage and the clauses that place a table or an index in a
 * disk zone. Each production takes its tokens from the context in text order and builds a single
 * node at its end, so a missing fixed word normally leaves before any node exists. Name lists,
 * zone names, zone parts and the common DROP form are read by small helpers. The productions share
 * no state but the context, which holds the token position and the errors.
 */
#include "QVParseStorageStatements.h"

#include "IL1Atom.h"
#include "QVParseDrop.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t COLUMN = 52, DATA = 81, DEFAULT = 90, DROP = 102, INDEX = 140;
}  // namespace kw

// A token that is the word, or expected-word error 438 with the word.
bool expectToken(QVExecuteContext* context, uint16_t token, const char* word) {
  return qvparseExpectWithText(context, token, QVERR_EXPECTED_WORD, word) != 0;
}

// name, name, ... (at least one).
IL1Atom* identifierList(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    IL1Atom* cell = il1MakeList(context, qvparseIdentifier(context));
    // The first cell becomes both head and tail; later cells are hung on the tail, so the list
    // keeps text order. For p1, p2 the loop runs twice and the second comma test ends it.
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

// [DEFAULT | name] after ZONE: null for the default zone.
IL1Atom* zoneName(QVExecuteContext* context) {
  // Null also results when the next token cannot be a name; that token stays unread, and the
  // caller goes on to test for FOR or builds its node.
  if (qvtpAcceptToken(context, kw::DEFAULT)) return nullptr;
  return qvparseIsNamePartToken(qvtpPeekToken(context)) ? qvparseIdentifier(context) : nullptr;
}

// One part of a FOR list; null after error 438.
IL1Atom* diskZonePart(QVExecuteContext* context) {
  int32_t code;
  IL1Atom* column = nullptr;
  if (qvtpAcceptToken(context, kw::DATA)) {
    code = QVZONE_PART_DATA;
  } else if (qvtpAcceptToken(context, qvkw::VARYING)) {
    code = QVZONE_PART_VARYING;
  } else if (qvtpAcceptToken(context, kw::INDEX)) {
    code = QVZONE_PART_INDEX;
  } else if (qvtpAcceptToken(context, qvkw::BLOB)) {
    code = QVZONE_PART_BLOB;
  } else if (qvtpAcceptToken(context, qvkw::CLOB)) {
    code = QVZONE_PART_CLOB;
  } else if (qvtpAcceptToken(context, kw::COLUMN)) {
    code = QVZONE_PART_COLUMN;
    column = qvparseIdentifier(context);
  } else {
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "DATA | VARYING | INDEX | BLOB | CLOB | COLUMN");
    return nullptr;
  }
  // Each part word gets a node of its own. The codes are single bits but are not combined here, so
  // DATA, INDEX gives two nodes with codes 1 and 4. Slot 2 stays null except for COLUMN.
  return il1Make2(context, QVNODE_DISK_ZONE_PART, code, column);
}

// name, then RESTRICT, CASCADE or nothing.
IL1Atom* dropStorageObject(QVExecuteContext* context, int kind) {
  // The name is read into a local first because the behaviour follows it in the text, and C++ does
  // not fix the order in which call arguments are evaluated.
  IL1Atom* name = qvparseIdentifier(context);
  return il1Make2(context, kind, name, qvparseOptionalDropBehavior(context));
}

}  // namespace

const char* qvparseDiskZonePartName(int32_t code) {
  // Only single codes have a word; a sum such as 3 (DATA and VARYING) gives null.
  switch (code) {
    case QVZONE_PART_DATA: return "DATA";
    case QVZONE_PART_VARYING: return "VARYING";
    case QVZONE_PART_INDEX: return "INDEX";
    case QVZONE_PART_BLOB: return "BLOB";
    case QVZONE_PART_CLOB: return "CLOB";
    case QVZONE_PART_COLUMN: return "COLUMN";
    default: return nullptr;
  }
}

IL1Atom* qvparseCreatePartition(QVExecuteContext* context) {
  IL1Atom* name = qvparseIdentifier(context);
  if (!expectToken(context, qvkw::ON, "ON") || !qvparseExpectWord(context, "DEVICE")) return nullptr;
  IL1Atom* device = qvparseIdentifier(context);
  if (!qvparseExpectWord(context, "BASE")) return nullptr;
  IL1Atom* base = qvparseValueExpression(context);
  if (!expectToken(context, qvkw::SIZE, "SIZE")) return nullptr;
  IL1Atom* size = qvparseValueExpression(context);
  return il1Make4(context, QVNODE_CREATE_PARTITION, name, device, base, size);
}

IL1Atom* qvparseCreateDiskZone(QVExecuteContext* context) {
  if (!expectToken(context, qvkw::ZONE, "ZONE")) return nullptr;
  IL1Atom* name = qvparseIdentifier(context);
  IL1Atom* partitions = nullptr;
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    if (!qvparseExpectWord(context, "PARTITION")) return nullptr;
    partitions = identifierList(context);
  }
  return il1Make2(context, QVNODE_CREATE_DISK_ZONE, name, partitions);
}

IL1Atom* qvparseAlterDevice(QVExecuteContext* context) {
  IL1Atom* name = qvparseIdentifier(context);
  if (!expectToken(context, qvkw::SET, "SET") || !expectToken(context, qvkw::SIZE, "SIZE")) return nullptr;
  return il1Make2(context, QVNODE_ALTER_DEVICE, name, qvparseValueExpression(context));
}

IL1Atom* qvparseAlterDiskZone(QVExecuteContext* context) {
  if (!expectToken(context, qvkw::ZONE, "ZONE")) return nullptr;
  IL1Atom* zone = qvparseIdentifier(context);
  int kind;
  if (qvtpAcceptToken(context, qvkw::ADD)) {
    kind = QVNODE_DISK_ZONE_ADD_PARTITION;
  } else if (qvtpAcceptToken(context, kw::DROP)) {
    kind = QVNODE_DISK_ZONE_DROP_PARTITION;
  } else {
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "ADD | DROP");
    return nullptr;
  }
  if (!qvparseExpectWord(context, "PARTITION")) return nullptr;
  IL1Atom* partitions = identifierList(context);
  // ADD ends after the partition names; only DROP goes on to read RESTRICT or CASCADE, which is
  // why its node has a third slot.
  if (kind == QVNODE_DISK_ZONE_ADD_PARTITION) return il1Make2(context, kind, zone, partitions);
  return il1Make3(context, kind, zone, partitions, qvparseOptionalDropBehavior(context));
}

IL1Atom* qvparseAlterPartition(QVExecuteContext* context) {
  IL1Atom* name = qvparseIdentifier(context);
  // BASE is tried before SIZE, so either or both may be given, but only in that order; a clause
  // left out keeps a null slot.
  IL1Atom* base = qvtpAcceptWord(context, "BASE") ? qvparseValueExpression(context) : nullptr;
  IL1Atom* size = qvtpAcceptToken(context, qvkw::SIZE) ? qvparseValueExpression(context) : nullptr;
  if (!base && !size) {
    // A statement that changes nothing is no statement.
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "BASE | SIZE");
    return nullptr;
  }
  return il1Make3(context, QVNODE_ALTER_PARTITION, name, base, size);
}

IL1Atom* qvparseSetTableDiskZone(QVExecuteContext* context, IL1Atom* table) {
  if (!expectToken(context, qvkw::ZONE, "ZONE")) return nullptr;
  IL1Atom* zone = zoneName(context);
  IL1Atom* parts = nullptr;
  if (qvtpAcceptToken(context, qvkw::FOR)) {
    IL1Atom* tail = nullptr;
    do {
      IL1Atom* part = diskZonePart(context);
      // A bad part ends the list but not the statement: DATA, followed by an unknown word keeps
      // the node for DATA and still returns node 300, with the error in the context.
      if (!part) break;
      IL1Atom* cell = il1MakeList(context, part);
      tail = tail ? il1SetNext(tail, cell) : (parts = cell);
    } while (qvtpAcceptToken(context, QVTK_COMMA));
  }
  return il1Make3(context, QVNODE_SET_TABLE_DISK_ZONE, table, zone, parts);
}

IL1Atom* qvparseSetIndexDiskZone(QVExecuteContext* context, IL1Atom* index) {
  if (!expectToken(context, qvkw::ZONE, "ZONE")) return nullptr;
  return il1Make2(context, QVNODE_SET_INDEX_DISK_ZONE, index, zoneName(context));
}

IL1Atom* qvparseDropDevice(QVExecuteContext* context) { return dropStorageObject(context, QVNODE_DROP_DEVICE); }

IL1Atom* qvparseDropPartition(QVExecuteContext* context) {
  return dropStorageObject(context, QVNODE_DROP_PARTITION);
}

IL1Atom* qvparseDropDiskZone(QVExecuteContext* context) {
  if (!expectToken(context, qvkw::ZONE, "ZONE")) {
    // Unlike the other productions here, this one still returns a node when ZONE is missing, so
    // the caller gets kind 304 with a null name and not a null pointer.
    return il1Make2(context, QVNODE_DROP_DISK_ZONE, nullptr, QVDROP_NONE);
  }
  return dropStorageObject(context, QVNODE_DROP_DISK_ZONE);
}

IL1Atom* qvparseDropTrigger(QVExecuteContext* context) {
  return il1Make1(context, QVNODE_DROP_TRIGGER, qvparseQualifiedName(context));
}
