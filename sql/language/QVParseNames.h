// Names and data types: the small productions every statement production
// uses. Each takes the execution context, reads its tokens, builds IL1 nodes
// in its zone and returns the node (or null); errors are reported and counted
// in the context and parsing goes on with what was read.
//
// Nodes:
//   82  Identifier                 1 character-set name (176) or null, 2 text
//   176 CharacterSetSpecification  1 catalog, 2 schema, 3 name
//   84  QualifiedName              1 catalog, 2 schema, 3 name
//   83  QualifiedLocalTableName    1 the Identifier
//   85  SchemaName                 1 catalog or null, 2 schema
//   93  DatatypeDef                1 type code, 2-5 parameter nodes
// Parts of a name fill the slots from the right: T is (null, null, T).
// Every default length, precision and scale is an UnsignedLiteral (kind 3,
// type 2) made here; an explicit one comes from qvparseLengthOrParameter.
//
// Texts of identifiers point into the token parser's string zones.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_IDENTIFIER = 82,
  QVNODE_QUALIFIED_LOCAL_TABLE_NAME = 83,
  QVNODE_QUALIFIED_NAME = 84,
  QVNODE_SCHEMA_NAME = 85,
  QVNODE_DATATYPE_DEF = 93,
  QVNODE_CHARACTER_SET = 176,
};

// Upper bound of CHARACTER, VARCHAR and BIT lengths.
constexpr uint32_t QVPARSE_MAX_LENGTH = 2147483646;

IL1Atom* qvparseIdentifier(QVExecuteContext* context);
// Entered with the introducer (a name beginning with "_") as the next token.
IL1Atom* qvparseCharacterSetName(QVExecuteContext* context);
IL1Atom* qvparseQualifiedName(QVExecuteContext* context);
// A qualified name whose last part carries no introducer (else error 152).
IL1Atom* qvparseSimpleQualifiedName(QVExecuteContext* context);
IL1Atom* qvparseModuleName(QVExecuteContext* context);
IL1Atom* qvparseTableName(QVExecuteContext* context);
IL1Atom* qvparseSchemaName(QVExecuteContext* context);
// With parenthesised set, a missing "(" means no list: null and no error.
IL1Atom* qvparseColumnNameList(QVExecuteContext* context, int parenthesised);
// A DatatypeDef, a QualifiedName (a domain), or null.
IL1Atom* qvparseDataType(QVExecuteContext* context);
// The three families, entered with their type token taken.
IL1Atom* qvparseCharacterType(QVExecuteContext* context, uint16_t typeToken);
IL1Atom* qvparseNumericType(QVExecuteContext* context, uint16_t typeToken);
IL1Atom* qvparseDatetimeType(QVExecuteContext* context, uint16_t typeToken);
