// The log lister: prints a range of logged transactions as annotated text
// or as an SQL script that replays them. Listing goes to standard output,
// messages to standard error.
//
// The SQL form is replayed, so nothing from the log reaches it unquoted:
// the session's user and time zone are quoted with embedded quotes doubled,
// and read with qvttlParseSessionText, so that a comma in a name of a new
// log cannot move the user field.
#pragma once

#include <cstdint>

#include "QVTLogReader.h"

// 1 when anything was written to standard error, else 0. first or last 0:
// from the start, to the end. keyId: the key the user gave (0: none).
int qvttlListTransactions(QVTTransactionLogReader* reader, uint32_t first, uint32_t last, int sql, int quiet,
                          uint32_t keyId);
int qvttlListAll(QVTTransactionLogReader* reader, int sql, int quiet, uint32_t keyId);
