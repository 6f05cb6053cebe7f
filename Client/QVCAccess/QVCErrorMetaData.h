/* Error metadata: a reply's error list as entries of code, two-letter kind
 * and argument text, and the readable message of each entry.
 *
 * Error list text: "emsg=<n>" (one number, kind CO), or "(" + tuples
 * "(<code>, <kind>, \"<text>\")" joined by "," + ")", quotes in a text
 * written \". Every position is checked against the text.
 *
 * Readable messages come from the error-text table: the property-list array
 * of Library/QVSQLErrors.array (entries "internalCode = n;" and
 * "message = \"...\";"), loaded once per process from the installation's
 * Library folder (the daemon that will serve it is not part of this build).
 * A failed load leaves the table empty and the next lookup tries again. The
 * message's "%@" is replaced by the argument text by hand: a message text is
 * never used as a format. The table is loaded under its own mutex and never
 * changed afterwards.
 *
 * Ownership: a list owns its entries and their texts; messages returned are
 * new blocks (free()). */
#ifndef QVC_ERROR_META_DATA_H
#define QVC_ERROR_META_DATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QVArray;
struct QVCDatabaseConnection;

typedef struct QVCErrorMessage {
  int32_t code;
  char kind[3];
  char* text; /* owned; NULL for an "emsg=" error */
} QVCErrorMessage;

typedef struct QVCErrorMetaData {
  struct QVArray* errors; /* QVCErrorMessage, owned */
  struct QVCDatabaseConnection* connection;
} QVCErrorMetaData;

QVCErrorMetaData* qvcemdMetaDataFromString(struct QVCDatabaseConnection* connection, const char* text);
int qvcemdErrorCount(const QVCErrorMetaData* errors);
int qvcemdErrorCodeAtIndex(const QVCErrorMetaData* errors, int index);
const char* qvcemdErrorKindAtIndex(const QVCErrorMetaData* errors, int index);
char* qvcemdErrorMessageAtIndex(const QVCErrorMetaData* errors, int index);
char* qvcemdAllErrorMessages(const QVCErrorMetaData* errors);
void qvcemdRelease(QVCErrorMetaData* errors);

/* Not exported. */
const QVCErrorMessage* qvcemdErrorAtIndex(const QVCErrorMetaData* errors, int index);
/* Fills the table from the text of an error-text file; 1 when it was read
 * (also when it was loaded before). */
int qvcemdLoadErrorTexts(const char* text);
/* The message of a code, NULL when there is none (loads the table first). */
const char* qvcemdErrorText(int code);

#ifdef __cplusplus
}
#endif

#endif
