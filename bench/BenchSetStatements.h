// A corpus of SET statements for the parser and writer benchmarks: every
// form of the statement, numbers and names varied by the index.
#pragma once

#include <cstddef>
#include <string>

namespace qvbench {

// Every SET form, the numbers and names varied by i.
inline std::string setStatement(size_t i) {
  // Runs from 1 to 997, never 0. As 997 shares no factor with the 34 forms below, a form gets the
  // same number again only after 34 * 997 = 33898 indexes.
  const std::string n = std::to_string(i % 997 + 1);
  static const char* const kTables[] = {"t1", "t2", "t3", "t4"};
  static const char* const kColumns[] = {"a", "b", "c", "d", "e"};
  // Held as std::string, since two string literals or char pointers cannot be joined with + in the
  // returns below.
  const std::string t = kTables[i % 4];
  const std::string c = kColumns[i % 5];
  static const char* const kTruth[] = {"TRUE", "FALSE"};
  const std::string b = kTruth[i % 2];
  // The remainder picks the form, so 34 consecutive indexes give each form once. A new form needs
  // a larger divisor as well as its own case, or its label is never reached. Index 48 gives 14,
  // with n 49 and t "t1": SET UNIQUE = 49 FOR t1.
  switch (i % 34) {
    case 0: return "SET CATALOG 'cat" + n + "'";
    case 1: return "SET NAMES 'latin" + n + "'";
    case 2: return "SET CONSTRAINTS ALL " + std::string(i % 2 ? "DEFERRED" : "IMMEDIATE");
    case 3: return "SET CONSTRAINTS k" + n + ", s.k" + c + " DEFERRED";
    case 4: return "SET SCHEMA s" + n;
    case 5: return "SET SCHEMA 'schema" + n + "'";
    case 6: return "SET SESSION AUTHORIZATION u" + n;
    case 7: return "SET TIME ZONE LOCAL";
    // Stays within 10 to 59, so the interval always has two digits: index 42 gives '52'.
    case 8: return "SET TIME ZONE INTERVAL '" + std::to_string(10 + i % 50) + "' MINUTE";
    case 9: return "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case 10: return "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case 11: return "SET TRANSACTION READ ONLY, LOCKING REALISTIC";
    case 12: return "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ WRITE, DIAGNOSTICS SIZE " + n;
    case 13: return "SET TRANSACTION DIAGNOSTICS SIZE " + n;
    case 14: return "SET UNIQUE = " + n + " FOR " + t;
    case 15: return "SET UNIQUE FOR " + t + " (" + c + ")";
    case 16: return "SET UNIQUE = " + n + " FOR " + t + " FOR REPLICATION";
    // Index 17 gives SET :v18 = c + 18.
    case 17: return "SET :v" + n + " = " + c + " + " + n;
    case 18: return "SET COMMIT " + b;
    case 19: return "SET DESCRIBE SELECT " + b;
    case 20: return "SET DESCRIBE TRANSACTION " + b;
    case 21: return "SET MAX FETCH SIZE " + n;
    case 22: return "SET SQL IN USAGE " + b;
    case 23: return "SET CHECK ON ADD CONSTRAINT " + b;
    case 24: return "SET WRITE SQL " + b;
    case 25: return "SET TRANSACTION LOG LIMIT " + n;
    case 26: return "SET TRANSACTION MAX TO " + n;
    case 27: return "SET CONNECTION MAX TO " + n;
    case 28: return "SET DATABASE IDENTITY " + n;
    case 29: return "SET DATABASE TRANSACTION " + n;
    case 30: return "SET COPY SQL LOG TO CONSOLE " + std::to_string(i % 2);
    case 31: return "SET POSITION OF ERRORS " + b;
    case 32: return "SET RETURN COMPLETION CONDITION " + b;
    // Taken for remainder 33 alone; as the default it also makes every path return a string.
    default: return "SET RETURN META_DATA " + b;
  }
}

}  // namespace qvbench
