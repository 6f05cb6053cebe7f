// The three privilege encodings, each with a type of its own so that one
// cannot be passed where another is meant:
//
//   QVGrantPrivilege   what GRANT and REVOKE carry (slot 1 of a parsed
//                      Privilege node) and what their executors loop over;
//   QVCachePrivilege   the bits of the privilege cache and of the checks
//                      that ask it; catalogue rows name these by the first
//                      letter of their type text ('S', 'I', 'U', 'R', 'D');
//   QVRowPrivilege     one class of a row's privilege word and of the mask
//                      of SET DEFAULT PRIVILEGES / SET PRIVILEGES, shifted
//                      by QVRowPrivilegeShift.
//
// The same right has a different bit in each (SELECT is 2, 1 and 1): convert
// only through the functions below.
#pragma once

#include <cstdint>

enum QVGrantPrivilege : int32_t {
  QVPRIV_USAGE = 1,
  QVPRIV_SELECT = 2,
  QVPRIV_DELETE = 4,
  QVPRIV_INSERT = 8,
  QVPRIV_UPDATE = 16,
  QVPRIV_REFERENCES = 32,
  QVPRIV_EXECUTE = 64,
  QVPRIV_TRIGGER = 128,
  // ALL PRIVILEGES on a table: everything but USAGE and EXECUTE.
  QVPRIV_ALL_TABLE = QVPRIV_SELECT | QVPRIV_DELETE | QVPRIV_INSERT | QVPRIV_UPDATE | QVPRIV_REFERENCES |
                     QVPRIV_TRIGGER,
};

enum QVCachePrivilege : uint8_t {
  QVPCHK_NONE = 0,
  QVPCHK_SELECT = 1,
  QVPCHK_INSERT = 2,
  QVPCHK_UPDATE = 4,
  QVPCHK_REFERENCES = 8,
  QVPCHK_DELETE = 16,
};

enum QVRowPrivilege : int32_t {
  QVROW_SELECT = 1,
  QVROW_UPDATE = 2,
  QVROW_DELETE = 4,
  QVROW_ALL = 7,
};

enum QVRowPrivilegeShift : int32_t {
  QVROW_SHIFT_USER = 0,
  QVROW_SHIFT_GROUP = 3,
  QVROW_SHIFT_OTHERS = 6,
};

// The cache bit a catalogue row's type text stands for, by its first letter;
// QVPCHK_NONE for any other letter. Column rows hold no DELETE: pass
// columnRow to refuse 'D' there.
inline QVCachePrivilege qvprivCacheBitOfLetter(char letter, bool columnRow) {
  switch (letter) {
    case 'S': return QVPCHK_SELECT;
    case 'I': return QVPCHK_INSERT;
    case 'U': return QVPCHK_UPDATE;
    case 'R': return QVPCHK_REFERENCES;
    case 'D': return columnRow ? QVPCHK_NONE : QVPCHK_DELETE;
    default: return QVPCHK_NONE;
  }
}

// The cache bit of a granted privilege; QVPCHK_NONE for USAGE, EXECUTE and
// TRIGGER, which the cache does not keep.
inline QVCachePrivilege qvprivCacheBitOfGrant(QVGrantPrivilege privilege) {
  switch (privilege) {
    case QVPRIV_SELECT: return QVPCHK_SELECT;
    case QVPRIV_INSERT: return QVPCHK_INSERT;
    case QVPRIV_UPDATE: return QVPCHK_UPDATE;
    case QVPRIV_REFERENCES: return QVPCHK_REFERENCES;
    case QVPRIV_DELETE: return QVPCHK_DELETE;
    default: return QVPCHK_NONE;
  }
}

// The order GRANT and REVOKE take a table's privileges in.
inline constexpr QVGrantPrivilege kQVTablePrivilegeOrder[] = {QVPRIV_SELECT, QVPRIV_DELETE,     QVPRIV_INSERT,
                                                              QVPRIV_UPDATE, QVPRIV_REFERENCES, QVPRIV_TRIGGER};

// The catalogue's type text of a granted table privilege; "?" for a bit
// that names none.
inline const char* qvprivTypeTextOfGrant(QVGrantPrivilege privilege) {
  switch (privilege) {
    case QVPRIV_SELECT: return "SELECT";
    case QVPRIV_DELETE: return "DELETE";
    case QVPRIV_INSERT: return "INSERT";
    case QVPRIV_UPDATE: return "UPDATE";
    case QVPRIV_REFERENCES: return "REFERENCES";
    case QVPRIV_TRIGGER: return "TRIGGER";
    default: return "?";
  }
}

// The granted bit a catalogue type text stands for, by its first letter;
// 0 for any other letter.
inline int32_t qvprivGrantOfLetter(char letter) {
  switch (letter) {
    case 'S': return QVPRIV_SELECT;
    case 'D': return QVPRIV_DELETE;
    case 'I': return QVPRIV_INSERT;
    case 'U': return QVPRIV_UPDATE;
    case 'R': return QVPRIV_REFERENCES;
    case 'T': return QVPRIV_TRIGGER;
    default: return 0;
  }
}
