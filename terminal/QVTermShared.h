// Routines every command of the terminal shares: the check of a server
// reply with its error reporting, the metadata printer (-m), the
// property-list printer, and the smaller commands DEFINE, SCRIPT, PROMPT,
// the stopwatch with LAPTIME, SLEEP, STOP and INTERRUPT AGENT, and HELP.
//
// qvtermCheckReply is the one place where server errors of terminal
// commands are reported. A reply that finds its connection lost closes the
// current session when the connection is the current session's.
//
// Single-threaded, like the whole terminal.
#pragma once

struct QVCDatabaseConnection;
struct QVCMetaData;
struct QVCPList;
struct QVTermCommandContext;
struct QVTermReader;

// 1 when the caller may use the reply, 0 when it failed (reported).
int qvtermCheckReply(QVTermCommandContext* context, QVTermReader* reader, QVCDatabaseConnection* connection,
                     QVCMetaData* reply);
void qvtermPrintMetaData(QVTermReader* reader, QVCMetaData* reply);
void qvtermPrintPropertyList(QVTermReader* reader, const QVCPList* node, int indent);
int qvtermPropertyInteger(const QVCPList* node);

// 1 for a scanner id that stands for a word (a keyword or another word),
// 0 for punctuation and the ends of the text.
int qvtermIsWordToken(int id);

int qvtermDefineCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermScriptCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermPromptCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermInterruptCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermLaptimeCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermSleepCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermHelpCommand(QVTermCommandContext* context, QVTermReader* reader);
// START STOPWATCH and STOP STOPWATCH / STOP AGENT, after their first word.
int qvtermStartStopwatchCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermStopCommand(QVTermCommandContext* context, QVTermReader* reader);

void qvtermDefineLOB(QVTermCommandContext* context, QVTermReader* reader, const char* name, int type, int length,
                     const unsigned char* bytes);
void qvtermDefineLOBFromFile(QVTermCommandContext* context, QVTermReader* reader, const char* name, int type,
                             const char* path);
void qvtermRunScript(QVTermCommandContext* context, QVTermReader* reader, const char* path);
void qvtermSignalAgent(QVTermCommandContext* context, QVTermReader* reader, int agent, int stop);
