/*
 * Prints logged records through one reader entry. qvttlFetchTransaction puts the entry at or near
 * the first number; the loop then prints the record in hand before it reads the next, going on
 * into continued generations until the log ends, a read fails or the last number is passed. The
 * key can be compared only after that fetch, because the reader learns its key id from the log's
 * "--DbId:" record. Problems go to standard error and set the result to 1, while the listing goes
 * on where it can.
 */
#include "QVTLogLister.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "KSCipher.h"
#include "QVTLogLookup.h"

namespace {

// Keeps a name inside its SQL quotes: with a single quote, O'Neil becomes O''Neil, so the name
// cannot end the literal early.
std::string doubled(const std::string& text, char quote) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

// A large value record: "#<" type character, type code, length, name ">"
// and the value's bytes. valueAt: the offset of those bytes.
constexpr size_t LargeValueNameSize = 512;
// Works on a copy of the header alone, so sscanf stops at a terminator and never scans the value's
// raw bytes. For "#<120,5,T.C>" it gives kind '1', code 20, length 5, name "T.C" and valueAt 12.
// The name buffer must hold LargeValueNameSize characters, to match the 511 in the format.
bool parseLargeValue(const QVTLogReaderEntry* e, char* kind, int* code, int* length, char* name, uint32_t* valueAt) {
  const char* text = reinterpret_cast<const char*>(e->record.data());
  if (e->recordLength < 2 || text[0] != '#') return false;
  const void* close = memchr(text, '>', e->recordLength);
  if (!close) return false;
  const size_t headerLength = size_t(static_cast<const char*>(close) - text);
  if (headerLength >= 600) return false;
  const std::string header(text, headerLength + 1);
  if (sscanf(header.c_str(), "#<%c%d,%d,%511[^>]>", kind, code, length, name) != 4) return false;
  *valueAt = uint32_t(headerLength + 1);
  return true;
}

}  // namespace

int qvttlListTransactions(QVTTransactionLogReader* r, uint32_t first, uint32_t last, int sql, int quiet,
                          uint32_t keyId) {
  int messages = 0;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, first);
  if (!e || e->recordLength == 0 || (last != 0 && e->header.number > last)) {
    if (first != 0) {
      if (last != 0 && last < first)
        fprintf(stderr, "Requested transaction range is empty (%u to %u)\n", first, last);
      else
        fprintf(stderr, "Transaction not in transaction log (%u)\n", first);
      messages = 1;
    }
    qvttlFreeEntry(e);
    return messages;
  }
  // The entry may stand near the number instead of at it, as after a version switch. That is
  // reported, yet the listing still starts from there.
  if (first != 0 && e->header.number != first) {
    fprintf(stderr, "Transaction not in transaction log (%u)\n", first);
    messages = 1;
  }
  if (keyId != r->keyId) {
    if (keyId && r->keyId)
      fprintf(stderr, "Incorrect encryption key specified (0x%x vs 0x%x)\n", keyId, r->keyId);
    else if (!r->keyId)
      fprintf(stderr, "Transaction log is not encrypted - do not specify key\n");
    else
      fprintf(stderr, "Transaction log is encrypted - specify key for decryption\n");
    messages = 1;
    // Without a cipher the reader returns later records as they are stored, and the loop prints
    // "encrypted data" for them. Both pointers are cleared because qvttlCloseReader releases
    // ownCipher again.
    kscReleaseCipher(r->ownCipher);
    r->ownCipher = nullptr;
    r->cipher = nullptr;
  }
  if (!quiet)
    printf("\n--DbId: %08x%08x%08x %s@%s 0x%08x", r->identifier[0], r->identifier[1], r->identifier[2],
           r->databaseName.c_str(), r->hostName.c_str(), r->keyId);
  if (sql) printf("\nset commit false;\n");
  // Makes the first transaction print its session settings, although no earlier session was read
  // to differ from it.
  e->sessionChanged = 1;
  uint32_t previous = e->header.number;
  int counter = 1;
  int64_t pending = 0;
  bool any = false;
  int ok = 1;
  for (;;) {
    const uint32_t number = e->header.number;
    if (number != previous && number != previous + 1) {
      fprintf(stderr, "\nUnexpected sequence in transaction log (%u vs %u)\n", number, previous + 1);
      messages = 1;
    }
    if (e->sessionChanged || number != previous || !any) {
      // The script turned automatic commit off, so each transaction is closed here, before the
      // next one's heading; the last is closed after the loop.
      if (sql && any && !quiet) printf("commit;\n");
      if (!quiet)
        printf("\n--Tran: %u %s %u %u %u %u %u %s\n", number, e->header.time, e->serial, e->textSize, r->followingSize,
               uint32_t(r->position >> 32), uint32_t(r->position), e->header.session);
      counter = 1;
    }
    if (sql && e->sessionChanged) {
      QVTLogSession session;
      if (!quiet && qvttlParseSessionText(e->header.session, &session)) {
        printf("SET SESSION AUTHORIZATION \"%s\";\n", doubled(session.user, '"').c_str());
        printf("SET TIME ZONE '%s';\n", doubled(session.zone, '\'').c_str());
      }
    } else if (!sql && !quiet && pending == 0) {
      printf("%6u.%-6d %5d: ", number, counter++, int(e->recordLength));
    }
    if (!quiet) {
      char kind = 0, name[LargeValueNameSize];
      int code = 0, length = 0;
      uint32_t valueAt = 0;
      const uint8_t* bytes = e->record.data();
      if (parseLargeValue(e, &kind, &code, &length, name, &valueAt) && (kind == '1' || sql)) {
        // Only type code 20 is character data; anything else replays as bytes.
        printf("DEFINE %s %s LENGTH %d VALUE", code == 20 ? "CLOB" : "BLOB", name, length);
        for (uint32_t i = 0; valueAt + i < e->recordLength; i++) {
          if (i % 32 == 0) printf("\n ");
          if (i % 4 == 0) printf("  ");
          printf("%02X", bytes[valueAt + i]);
        }
        printf(";");
      } else if (r->keyId && !r->cipher) {
        printf("encrypted data");
      } else {
        // Written by length, since a record may hold zero bytes that would end a "%s".
        fwrite(bytes, 1, e->recordLength, stdout);
      }
    }
    if (pending > 0) {
      // Counts down the input bytes that follow an INSERT. After LENGTH = 10000, records of 4096,
      // 4096 and 1808 bytes leave 5904, 1808 and 0; none of them gets a number or a line break of
      // its own.
      pending -= e->recordLength;
      if (pending < 0) pending = 0;
    } else {
      if (!quiet) printf("\n");
      char table[1024];
      int length = 0;
      if (e->recordLength < 4096 &&
          sscanf(reinterpret_cast<const char*>(e->record.data()),
                 "INSERT INTO %1023s FROM INPUT(\"LENGTH\" = %d, \"FILE\" = '*'", table, &length) == 2 &&
          length > 0)
        pending = length;
    }
    any = true;
    previous = number;
    ok = qvttlReadEntry(e, 1);
    if (!ok || e->recordLength == 0 || (last != 0 && e->header.number > last)) break;
  }
  if (sql && any && !quiet) printf("commit;\n");
  if (!ok) {
    fprintf(stderr, "\nRead error in transaction log (near transaction %u): %s\n", previous,
            qvttlStatusText(r->errorCode, nullptr));
    messages = 1;
  } else if (r->stopped) {
    printf("\nTransaction log discontinued\n");
  }
  fflush(stdout);
  qvttlFreeEntry(e);
  return messages;
}

// An empty log gives no message and the result 0, because number 0 asks for no particular
// transaction.
int qvttlListAll(QVTTransactionLogReader* r, int sql, int quiet, uint32_t keyId) {
  return qvttlListTransactions(r, 0, 0, sql, quiet, keyId);
}
