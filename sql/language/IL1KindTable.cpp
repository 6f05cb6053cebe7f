// The kind table of parse-tree nodes: printable name and slot signature of
// kinds 0 to 332. Packing, unpacking and dumping are driven by the
// signatures, so every slot the parser fills with a node or a text must have
// its "n" or "s" letter here: a stored definition would otherwise keep an
// address into a zone that is cut back after the statement.
#include "IL1Atom.h"

namespace {

// Maps each parse-tree kind to a printable name and a slot signature, and some kinds to their
// checked-node number. The kind is used directly as an index into one constant array, so a row's
// position is its meaning. Lookups go through il1KindName and il1KindSignatureOf, which answer
// with fixed defaults for kinds outside the array or with an empty row, so callers never get null.
// il2KindOfIl1Kind does not use the array; its switch has to be kept in step by hand. Nothing here
// changes at run time.
struct KindRow {
  // Meant for reading only and not a unique key: "-" names both kind 40 and kind 126, and "UNIQUE"
  // both 54 and 124. A null name marks a row that il1KindName reports as "Unknown node".
  const char* name;
  // Letter k, counted from 1, describes slot k, which is cell k + 1 of the node. A wrong letter is
  // more than a cosmetic matter: the dump follows an "n" cell as a node address and reads an "s"
  // cell as a C string, so neither letter may stand over a number. Since "d" covers five words and
  // "x" the rest of the node, each has to be the last letter, as in "tud" and "ix".
  const char* signature;
};

// Rows are found by position, and the numbers in the trailing comments are not checked by
// anything. Leaving a row out would shift every later kind by one and leave the last entry with
// null pointers, still without a compile error, while a row too many does not compile. A kind that
// is not in use therefore keeps a placeholder, as 72 to 78 do, or the null row 258. A signature
// may also be longer than a node: kind 163 has four letters, yet its 5-word form ends after slot
// 3, and the walks stop at the word count.
constexpr KindRow kKinds[IL1KindCount] = {
    {"NULL", "t"},  // 0
    {"VALUE", "tn"},  // 1
    {"ColumnName", "ni"},  // 2
    {"UnsignedLiteral", "tu"},  // 3
    {"ExactLiteral", "tud"},  // 4
    {"ApproximateLiteral", "tud"},  // 5
    {"BooleanLiteral", "tu"},  // 6
    {"BitLiteral", "tun"},  // 7
    {"CharacterLiteral", "tn"},  // 8
    {"Placeholder", "tun"},  // 9
    {"YearMonthLiteral", "tyyin"},  // 10
    {"YearMonthLiteral", "tyyiiin"},  // 11; slot 7: the String node of the literal text
    {"DayTimeLiteral", "tyyiin"},  // 12
    {"DayTimeLiteral", "tyyiinn"},  // 13
    {"DATE", "tnn"},  // 14
    {"TIME", "tnn"},  // 15
    {"TIMESTAMP", "tnn"},  // 16
    {"BLOB/CLOB", "tn"},  // 17
    {"BIT_LENGTH", "tn"},  // 18
    {"CHARACTER_LENGTH", "tn"},  // 19
    {"OCTET_LENGTH", "tn"},  // 20
    {"LOWER", "tn"},  // 21
    {"UPPER", "tn"},  // 22
    {"POSITION", "tnn"},  // 23
    {"TRANSLATE", "tnn"},  // 24
    {"CONVERT", "tnn"},  // 25
    {"TRIM", "tinn"},  // 26
    {"SUBSTRING", "tnnn"},  // 27
    {"COLLATE", "tnn"},  // 28
    {"CAST", "tnn"},  // 29
    {"SET CATALOG", "n"},  // 30
    {"SET CONSTRAINTS", "ni"},  // 31
    {"ALTER USER SET DEFAULT SCHEMA", "nn"},  // 32
    {"SET NAMES", "n"},  // 33
    {"SET SCHEMA", "n"},  // 34
    {"SET SESSION AUTHORIZATION", "nn"},  // 35
    {"SET TIME ZONE", "n"},  // 36
    {"SET TRANSACTION", "iiin"},  // 37
    {"SET UNIQUE", "nnn"},  // 38
    {"+", "tnn"},  // 39
    {"-", "tnn"},  // 40
    {"*", "tnn"},  // 41
    {"/", "tnn"},  // 42
    {"AND", "tnn"},  // 43
    {"OR", "tnn"},  // 44
    {"NOT", "tn"},  // 45
    {"||", "tnn"},  // 46
    {"<", "tnn"},  // 47
    {">", "tnn"},  // 48
    {"<=", "tnn"},  // 49
    {">=", "tnn"},  // 50
    {"=", "tnn"},  // 51
    {"<>", "tnn"},  // 52
    {"EXISTS", "tn"},  // 53
    {"UNIQUE", "tn"},  // 54
    {"IS", "tin"},  // 55
    {"AllOrAny", "tniin"},  // 56
    {"MATCH", "tniin"},  // 57
    {"LIKE", "tinnn"},  // 58
    {"IN", "tinn"},  // 59
    {"OVERLAPS", "tnn"},  // 60; left and right row values
    {"WHEN", "nn"},  // 61
    {"CASE", "tnnn"},  // 62
    {"CASE", "tnn"},  // 63
    {"NULLIF", "tnn"},  // 64
    {"COALESCE", "tn"},  // 65
    {"COUNT(*)", "t"},  // 66
    {"COUNT", "tin"},  // 67
    {"AVG", "tin"},  // 68
    {"SUM", "tin"},  // 69
    {"MIN", "tin"},  // 70
    {"MAX", "tin"},  // 71
    {"Unknown node", "?"},  // 72
    {"Unknown node", "?"},  // 73
    {"Unknown node", "?"},  // 74
    {"Unknown node", "?"},  // 75
    {"Unknown node", "?"},  // 76
    {"Unknown node", "?"},  // 77
    {"Unknown node", "?"},  // 78
    {"LocalTimeZone", ""},  // 79
    {"TimeZone", "tn"},  // 80
    {"TimeWithTimeZone", "tnn"},  // 81; slot 3: the time zone
    {"Identifier", "ns"},  // 82
    {"QualifiedLocalTableName", "n"},  // 83
    {"QualifiedName", "nnn"},  // 84
    {"SchemaName", "nn"},  // 85
    {"CREATE ASSERTION", "nn"},  // 86
    {"CREATE CATALOG", "nnnnn"},  // 87
    {"CREATE DOMAIN", "nnnnn"},  // 88
    {"CREATE GLOBAL TEMPORARY TABLE", "nnnin"},  // 89
    {"CREATE LOCAL TEMPORARY TABLE", "nnnin"},  // 90
    {"CREATE TABLE", "nnnin"},  // 91
    {"DECLARE LOCAL TEMPORARY TABLE", "nnnii"},  // 92
    {"DatatypeDef", "tnnnn"},  // 93
    {"ColumnDefinition", "nnnn"},  // 94
    {"CREATE INDEX", "nnniii"},  // 95
    {"SELECT UNIQUE", "nni"},  // 96
    {"CREATE VIEW", "nnni"},  // 97
    {"CREATE SCHEMA", "nnnn"},  // 98
    {"Unknown node", "?"},  // 99
    {"CREATE COLLATION", "nnni"},  // 100
    {"CREATE TRANSLATION", "nnnn"},  // 101
    {"CREATE USER", "nn"},  // 102; slot 2: the default schema
    {"TranslationCollation", "nn"},  // 103
    {"ExternalCollation", "n"},  // 104
    {"DESC", "n"},  // 105
    {"ExternalTranslation", "n"},  // 106
    {"Privilege", "in"},  // 107
    {"GRANT", "ninni"},  // 108
    {"REVOKE", "ininni"},  // 109
    {"DROP ASSERTION", "n"},  // 110
    {"Unknown node", "?"},  // 111
    {"DROP CHARACTER SET", "n"},  // 112
    {"DROP COLLATION", "n"},  // 113
    {"DROP DOMAIN", "ni"},  // 114
    {"DROP INDEX", "n"},  // 115
    {"DROP SCHEMA", "ni"},  // 116
    {"DROP TABLE", "ni"},  // 117
    {"DROP TRANSLATION", "n"},  // 118
    {"DROP USER", "ni"},  // 119
    {"DROP VIEW", "ni"},  // 120
    {"CONSTRAINT", "niinn"},  // 121
    {"CHECK", "nni"},  // 122
    {"PRIMARY KEY", "n"},  // 123
    {"UNIQUE", "n"},  // 124
    {"ReferencesDefinition", "nnniii"},  // 125
    {"-", "tn"},  // 126
    {"CURRENT_USER", "t"},  // 127
    {"SESSION_USER", "t"},  // 128
    {"SYSTEM_USER", "t"},  // 129
    {"CURRENT_CATALOG", "t"},  // 130
    {"CURRENT_DATE", "t"},  // 131
    {"CURRENT_SCHEMA", "?"},  // 132
    {"CURRENT_TIME", "ti"},  // 133
    {"CURRENT_TIMESTAMP", "ti"},  // 134
    {"EXTRACT", "tin"},  // 135
    {"INSERT", "nnn"},  // 136
    {"UPDATE", "nnn"},  // 137
    {"UPDATE", "nnn"},  // 138
    {"Two subnodes", "nn"},  // 139
    {"DELETE", "nn"},  // 140
    {"DELETE", "nn"},  // 141
    {"SetDomainDefault", "nn"},  // 142
    {"AddDomainConstraint", "nn"},  // 143
    {"DROP DOMAIN CONSTRAINT", "nn"},  // 144
    {"DropDomainDefault", "n"},  // 145
    {"AddColumn", "nnn"},  // 146
    {"DropColumn", "nni"},  // 147
    {"DropColumnDefault", "nn"},  // 148
    {"SetColumnDefault", "nnn"},  // 149
    {"AddTableConstraint", "nn"},  // 150
    {"DropTableConstraint", "nni"},  // 151
    {"RenameTableName", "nn"},  // 152
    {"RenameColumnName", "nnn"},  // 153
    {"DEFAULT", "t"},  // 154
    {"VALUES", "un"},  // 155
    {"Unknown node", "?"},  // 156
    {"CROSS JOIN", "unn"},  // 157
    {"JOIN", "ununnn"},  // 158
    {"NATURAL JOIN", "unun"},  // 159
    {"UNION", "ununn"},  // 160
    {"EXCEPT", "ununn"},  // 161
    {"INTERSECT", "ununn"},  // 162
    {"TableReference", "nnnn"},  // 163
    {"SelectMultipleRows", "nn"},  // 164
    {"SortSpecification", "nni"},  // 165
    {"SELECT [ALL]", "unnnnnnnn"},  // 166
    {"SELECT DISTINCT", "unnnnnnnn"},  // 167
    {"Table.*", "n"},  // 168
    {"<value expr> [[AS] <identifier>]", "nn"},  // 169
    {"[<qualifier> .] <column name>", "nn"},  // 170
    {"COMMIT", ""},  // 171
    {"ROLLBACK", ""},  // 172
    {"SET TABLE CACHE", "niii"},  // 173
    {"SET PRESERVE TABLE", "ni"},  // 174
    {"SET PREPARE TABLE", "ni"},  // 175
    {"CharacterSetSpecification", "nnn"},  // 176
    {"CORRESPONDING", "n"},  // 177
    {"RangeCheck", "?"},  // 178
    {"List", "nn"},  // 179
    {"String", "ns"},  // 180
    {"BitString", "ix"},  // 181
    {"WRITE BACKUP", "ini"},  // 182
    {"INSERT FROM FILE", "nnini"},  // 183
    {"WRITE TABLE", "nnin"},  // 184
    {"WRITE USER", "nin"},  // 185
    {"SERVER_NAME", "?"},  // 186
    {"SELECT PRIMARY KEY", "n"},  // 187
    {"CREATE GROUP", "n"},  // 188
    {"DROP GROUP", "ni"},  // 189
    {"ALTER GROUP ADD USER", "nn"},  // 190
    {"ALTER GROUP DROP USER", "nn"},  // 191
    {"ALTER USER SET DEFAULT GROUP", "nn"},  // 192
    {"ALTER TABLE SET DEFAULT PRIVILEGES", "nni"},  // 193
    {"UPDATE SET PRIVILEGES", "nni"},  // 194
    {"UPDATE SET GROUP", "nnn"},  // 195
    {"UPDATE SET USER", "nnn"},  // 196
    {"USER", "t"},  // 197
    {"GROUP", "t"},  // 198
    {"PRIVILEGES", "ti"},  // 199
    {"SET INDEX PRESERVE", "ni"},  // 200
    {"SET INDEX CACHE", "niii"},  // 201
    {"SET PREPARE INDEX", "ni"},  // 202
    {"EXTRACT SCHEMA", "n"},  // 203
    {"EXTRACT TABLE", "ni"},  // 204
    {"EXTRACT VIEW", "n"},  // 205
    {"EXTRACT USAGE", ""},  // 206
    {"ALTER USER SET PASSWORD", "nn"},  // 207
    {"&", "tnn"},  // 208
    {"PASSWD", "t"},  // 209
    {"SET PASSWD", "n"},  // 210
    {"WRITE ALL", "n"},  // 211
    {"DECLARE CURSOR", "niinnin"},  // 212
    {"OPEN CURSOR", "n"},  // 213
    {"FETCH FROM CURSOR", "ninn"},  // 214
    {"CLOSE CURSOR", "n"},  // 215
    {"DROP CURSOR", "n"},  // 216
    {"CREATE FUNCTION", "nnnnn"},  // 217; slot 4: the body list, slot 5: the return type
    {"CREATE PROCEDURE", "nnnn"},  // 218; slot 4: the body list
    {"Unknown node", "nni"},  // 219; a routine parameter: name, data type, mode
    {"CALL PROCEDURE", "nnn"},  // 220
    {"CALL FUNCTION", "nnn"},  // 221
    {"Unknown node", "nnn"},  // 222
    {"Unknown node", "nnn"},  // 223
    {"PARAMETER REFERENCE", "in"},  // 224
    {"DECLARE VARIABLES", "nnn"},  // 225
    {"RETURN", "in"},  // 226
    {"SET", "nn"},  // 227
    {"DROP FUNCTION", "nnni"},  // 228
    {"DROP PROCEDURE", "nnni"},  // 229
    {"ALTER COLUMN", "nnnn"},  // 230
    {"SELECT", "nn"},  // 231
    {"IF", "nnn"},  // 232
    {"*=", "tnn"},  // 233
    {"=*", "tnn"},  // 234
    {"*=*", "tnn"},  // 235
    {"SET COMMIT", "i"},  // 236
    {"SET DESCRIBE SELECT", "i"},  // 237
    {"EXTRACT FUNCTION", "nnn"},  // 238
    {"EXTRACT PROCEDURE", "nnn"},  // 239
    {"INDEX = ", "tnn"},  // 240
    {"INDEX", "tn"},  // 241
    {"EXECUTE", "nn"},  // 242
    {"PREPARE", "n"},  // 243
    {"DROP STATEMENT", "i"},  // 244
    {"SET MAX FETCH SIZE", "n"},  // 245
    {"SET COLUMN MATCH", "nin"},  // 246
    {"SET SQL IN USAGE", "ii"},  // 247
    {"EXTRACT COLLATION", "n"},  // 248
    {"EXTRACT DOMAIN", "n"},  // 249
    {"EXTRACT TRANSLATION", "n"},  // 250
    {"WHILE", "nn"},  // 251
    {"INSERT FROM <table> FROM INPUT('<arg string>')", "nni"},  // 252
    {"WRITE ALL", "n"},  // 253
    {"BEGIN ... END", "n"},  // 254
    {"SET DESCRIBE TRANSACTION", "i"},  // 255
    {"EXTRACT TRANSACTION", ""},  // 256
    {"EXTRACT DATABASE", ""},  // 257
    {nullptr, nullptr},  // 258
    {"SET CHECK ON ADD CONSTRAINT", "i"},  // 259
    {"ADD INDEX", "nnnniinnnnnn"},  // 260; twelve slots, slot 12: the collation name
    {"DROP INDEX", "nn"},  // 261
    {"UPDATE INDEX", "nnnnn"},  // 262
    {"SATISFIES", "innniii"},  // 263
    {"RANK", "tni"},  // 264
    {"DETAILS", "tnni"},  // 265
    {"SET WRITE SQL", "ii"},  // 266
    {"SWITCH TO NEW SQL LOG", ""},  // 267
    {"INDEX IN", "tnn"},  // 268
    {"SWITCH TO NEW TRANSACTION LOG", ""},  // 269
    {"CREATE TRANSACTION LOG", ""},  // 270
    {"DROP TRANSACTION LOG", ""},  // 271
    {"SET TRANSACTION LOG LIMIT", "n"},  // 272
    {"EXTRACT TRANSACTION LOGS", "n"},  // 273
    {"SET DATABASE ID", "n"},  // 274
    {"SET DATABASE TRANSACTION", "n"},  // 275
    {"UPDATE BLACK AND WHITE CACHE", ""},  // 276
    {"DROP BUSY ACTION", "n"},  // 277
    {"DROP CONNECTION", "n"},  // 278
    {"SET DOPE CACHE", "niii"},  // 279
    {"NEW_UID", "in"},  // 280
    {"EXTRACT LOCKING", "i"},  // 281
    {"TEST AND SET LOCKING ON", "nn"},  // 282
    {"SET POSITION OF ERRORS", "i"},  // 283
    {"SET CONNECTION MAX TO", "n"},  // 284
    {"SET TRANSACTION MAX TO", "n"},  // 285
    {"SET COPY SQL LOG TO CONSOLE", "n"},  // 286
    {"OR", "tn"},  // 287
    {"CREATE PSEUDO TABLE", "nnnin"},  // 288
    {"ABS", "tn"},  // 289
    {"SIGN", "tn"},  // 290
    {"TZ_DATA", "tn"},  // 291
    {"ADD DEVICE", "nnn"},  // 292
    {"DROP DEVICE", "ni"},  // 293
    {"CREATE PARTITION", "nnnn"},  // 294
    {"ALTER PARTITION", "nnn"},  // 295
    {"DROP PARTITION", "ni"},  // 296
    {"CREATE DISK ZONE", "nn"},  // 297
    {"ALTER DISK ZONE ADD PARTITION", "nn"},  // 298
    {"ALTER DISK ZONE DROP PARTITION", "nni"},  // 299
    {"ALTER TABLE SET DISK ZONE", "nnn"},  // 300
    {"ALTER INDEX SET DISK ZONE", "nn"},  // 301
    {"%", "tnn"},  // 302
    {"ALTER DEVICE", "nn"},  // 303
    {"DROP DISK ZONE", "ni"},  // 304
    {"FLUSH VERSION", ""},  // 305
    {"OPTIMIZE DATABASE", ""},  // 306
    {"SWITCH TO NEW DATABASE LOG", ""},  // 307
    {"SET UNIQUE REPLICATION", "nnn"},  // 308
    {"PSEUDO(<table>, <kind>)", "ni"},  // 309
    {"SAMPLE", "in"},  // 310
    {"|", "tnn"},  // 311
    {"DROP TABLE ENCRYPTION", "n"},  // 312
    {"SET TABLE ENCRYPTION", "nin"},  // 313
    {"EXECUTE IMMEDIATE", "nnn"},  // 314
    {"DROP VARIABLES", ""},  // 315
    {"BACKUP_SIZE", "ti"},  // 316
    {"SET RETURN COMPLETION CONDITION", "i"},  // 317
    {"IDENTITY", "t"},  // 318
    {"Unknown node", "nn"},  // 319; stop words from a column: table, column
    {"Unknown node", "n"},  // 320; stop words from a value list
    {"Unknown node", "tn"},  // 321
    {"Unknown node", "nn"},  // 322
    {"RESTORE FROM BACKUP", "n"},  // 323
    {"CHECK DISK ZONES", ""},  // 324
    {"SET RETURN META_DATA", "i"},  // 325
    {"Unknown node", "nn"},  // 326; UPDATE event: String "UPDATE", column list
    {"CREATE TRIGGER", "nnnnnnnnnnn"},  // 327
    {"REFERENCING", "nnnn"},  // 328
    {"DROP TRIGGER", "n"},  // 329
    {"Unknown node", "?"},  // 330
    {"EXTRACT TRIGGER", "n"},  // 331
    {"CIRCA literal", "tnn"},  // 332
};

}  // namespace

// The result is a string constant or literal, so the caller neither frees it nor has to copy it to
// keep it.
const char* il1KindName(int kind) {
  // The range tests come first because the last one indexes the array. Kind 333, which il1Kind
  // gives for null and which zone marks carry, equals IL1KindCount and so stops at the second
  // test; kind 258 is in range and is caught by its null name.
  if (kind < 0 || kind >= IL1KindCount || kKinds[kind].name == nullptr) return "Unknown node";
  return kKinds[kind].name;
}

// Callers index the result at once without testing it, as the loop in dumpLine does with
// signature[slot - 1], so this must go on returning a terminated string for every int.
const char* il1KindSignatureOf(int kind) {
  // With "?" a node is treated as a leaf: dumpLine prints its header but no slot, and il1DumpTo
  // finds no "n" to follow. That also keeps a zone mark's raw block pointer from being taken for a
  // child.
  if (kind < 0 || kind >= IL1KindCount || kKinds[kind].signature == nullptr) return "?";
  return kKinds[kind].signature;
}

// Accepts null, since il1Kind turns it into 333 and the lookup then answers "?". The signature
// depends on the kind alone; a walker still has to compare each slot with the node's word count
// before it reads the cell.
const char* il1KindSignature(const IL1Atom* node) { return il1KindSignatureOf(il1Kind(node)); }

// Arguments and results belong to two separate numberings that overlap, so a result must not be
// passed back in or looked up in the array above. Kind 217, CREATE FUNCTION, gives 288, which as
// an argument here is CREATE PSEUDO TABLE and gives 100. Likewise 125 gives 123, while 123 as an
// argument gives 121.
int il2KindOfIl1Kind(int kind) {
  switch (kind) {
    // Comparison results are numbered in a different order from the kinds, so no fixed offset
    // could replace these cases: 47 gives 0, but 48 gives 5 and 49 gives 1.
    case 47: return 0;    // <
    case 49: return 1;    // <=
    case 51: return 2;    // =
    case 52: return 3;    // <>
    case 50: return 4;    // >=
    case 48: return 5;    // >
    // These three continue the comparison results without a gap, so the nine comparison kinds
    // together cover exactly 0 to 8.
    case 233: return 6;   // *=
    case 234: return 7;   // =*
    case 235: return 8;   // *=*
    // From here on the kinds are schema elements. Their results start at 95, well clear of the
    // comparison range, so a result from 1 to 8 can only have come from a comparison.
    case 86: return 221;  // CREATE ASSERTION
    case 88: return 95;   // CREATE DOMAIN
    // The two temporary-table kinds swap order in the mapping: 89 gives 98 and 90 gives 97. Check
    // this pair first when renumbering either side.
    case 89: return 98;   // CREATE GLOBAL TEMPORARY TABLE
    case 90: return 97;   // CREATE LOCAL TEMPORARY TABLE
    case 91: return 99;   // CREATE TABLE
    case 92: return 222;  // DECLARE LOCAL TEMPORARY TABLE
    case 97: return 104;  // CREATE VIEW
    // The array has only a placeholder for kind 99, so such a node dumps as "Unknown node" without
    // slots, although it does have a checked kind of its own here.
    case 99: return 105;
    case 100: return 171; // CREATE COLLATION
    case 101: return 175; // CREATE TRANSLATION
    // Kinds 123 to 125 are the constraint forms, and each maps to the number two below it. The
    // CONSTRAINT node, kind 121, and CHECK, kind 122, have no case and end in the default.
    case 123: return 121; // PRIMARY KEY
    case 124: return 122; // UNIQUE
    case 125: return 123; // ReferencesDefinition
    case 217: return 288; // CREATE FUNCTION
    case 218: return 289; // CREATE PROCEDURE
    case 288: return 100; // CREATE PSEUDO TABLE
    case 327: return 372; // CREATE TRIGGER
    // Zero is also the answer for kind 47, "<", so the result alone cannot tell a less-than
    // comparison from a kind that has no mapping. A caller for whom that matters has to look at
    // the kind itself. A new comparison or schema element without a case here would likewise come
    // out as 0, with no error.
    default: return 0;
  }
}
