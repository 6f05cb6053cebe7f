// A FETCH read once for a row-by-row loop: the latest statement list that
// was one FETCH without a position value or a placeholder, parsed clean,
// kept as a copy of its parse tree (a list of one, texts included) in node
// zones of its own, with its text and the dialect it was read in. A
// session that receives the same text in the same dialect again checks and
// runs the copy instead of reading the text, so what changed since (the
// cursor, its columns, the tables) is seen as with a new reading; the copy
// is only read.
//
// Any other list leaves the kept one as it is; a new FETCH list replaces
// it. The record belongs to one session and its thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct IL1Atom;
struct QVExecuteContext;
struct QVNodeZones;

struct QVKeptFetch {
  std::string text;
  int32_t dialect = 0;
  QVNodeZones* zones = nullptr;  // owned
  IL1Atom* list = nullptr;       // in zones; null: nothing kept
};

// The kept list when text is the kept text in the context's dialect; null
// otherwise (kept may be null).
IL1Atom* qvkfReused(const QVKeptFetch* kept, const QVExecuteContext* context, const char* text, size_t length);
// Keeps a copy of list when it is one FETCH that reads nothing but its
// cursor name and targets and the context counted no condition (clean also
// says that no tuple was reported); the copy kept before goes then.
void qvkfRemember(QVKeptFetch* kept, QVExecuteContext* context, const char* text, size_t length, IL1Atom* list,
                  bool clean);
// Frees the copy; the record stays, empty.
void qvkfRelease(QVKeptFetch* kept);
