// The line editor of an interactive reader: one line is read with the
// terminal in raw mode, edited with Emacs-style control keys and the arrow
// keys, with a history kept in a file across runs, incremental search,
// file-name completion and a listing of the history.
//
// The editor reads descriptor 0 and writes descriptor 1 itself, through its
// own output buffer; the modes and the window size are those of descriptor
// 1. Raw mode lasts from the start of qvtermLineEditorReadLine to its end.
//
// Signals: while a line is read, SIGWINCH and SIGCONT only set a flag (no
// work in the handler); the key reader sees its read interrupted and then
// re-reads the width, sets the raw modes again and redraws. The one editor
// in raw mode is the handlers' target.
//
// The history file is written with mode 0600, and lines that hold the word
// PASSWORD or PASSWD (any case) never enter the history, so a CONNECT with
// its password is not kept.
#pragma once

#include <cstddef>

struct QVTermLineEditor;

QVTermLineEditor* qvtermLineEditorCreate(const char* historyFile);
void qvtermLineEditorFree(QVTermLineEditor* editor);
void qvtermLineEditorSetHistorySize(QVTermLineEditor* editor, size_t n);
void qvtermLineEditorSetListCommand(QVTermLineEditor* editor, const char* command);

// The edited line as a new text (free it with free()), or null at end of
// input.
char* qvtermLineEditorReadLine(QVTermLineEditor* editor, const char* prompt);

void qvtermLineEditorSaveHistory(QVTermLineEditor* editor);
void qvtermLineEditorLoadHistory(QVTermLineEditor* editor);
void qvtermLineEditorAddHistory(QVTermLineEditor* editor, const char* line);

// SHOW HISTORY: lists the history in raw mode.
void qvtermShowHistory(QVTermLineEditor* editor);

// The history, oldest first (for SHOW reports and tests).
size_t qvtermLineEditorHistoryCount(const QVTermLineEditor* editor);
const char* qvtermLineEditorHistoryEntry(const QVTermLineEditor* editor, size_t index);

// Whether prefix, blanks ignored, begins text, blanks ignored.
int qvtermMatchesIgnoringBlanks(const char* prefix, const char* text);
