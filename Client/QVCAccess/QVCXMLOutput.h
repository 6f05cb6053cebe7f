/* XML output of a result: the rows of a reply as an XML document
 * (qvcxmlResultsToXML) and its columns as an XML Schema
 * (qvcxmlMetaDataToXMLSchema), written into an XML result (a growable
 * text), onto a stream, or both with identical text.
 *
 * Status codes of every operation: QVCXMLOK 0; QVCXMLNullArgument 2 (a
 * required argument is null; returned before anything is written);
 * QVCXMLNoResult 3 (the result could not be made); QVCXMLNoMetaData 4 (a
 * column without column or datatype metadata); QVCXMLObjectUnreadable 5 (a
 * large object given by handle could not be read); QVCXMLNoConnection 6 (a
 * large object given by handle, but the reply has no connection). Statuses
 * 4 to 6 stop all output where the failing element began (4) or right after
 * its start tag (5, 6), without closing tags.
 *
 * Ownership: an XML result is the caller's from qvcxmlNewResult until
 * qvcxmlFreeResult; its text belongs to it. The writers own nothing they are
 * given; large objects read by handle are freed before they return. A
 * stream's write errors are not detected. Nothing is locked. */
#ifndef QVC_XML_OUTPUT_H
#define QVC_XML_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QVCMetaData;
struct QVCRowHandler;

typedef struct KSStringBuffer QVCXMLResult;

enum {
  QVCXMLOK = 0,
  QVCXMLNullArgument = 2,
  QVCXMLNoResult = 3,
  QVCXMLNoMetaData = 4,
  QVCXMLObjectUnreadable = 5,
  QVCXMLNoConnection = 6
};

/* Stores a new empty result in *result; 0 without doing anything when
 * result is null. */
int32_t qvcxmlNewResult(QVCXMLResult** result);
int32_t qvcxmlFreeResult(QVCXMLResult* result);
/* The text written so far; null when nothing was written yet. */
const char* qvcxmlResultText(QVCXMLResult* result);
/* Null names stand for "results" and "result". */
int32_t qvcxmlMetaDataToXMLSchema(struct QVCMetaData* reply, QVCXMLResult* result, FILE* stream,
                                  const char* resultsName, const char* rowName);
/* Writes every row of handler, from its first. The handler is expected to
 * format its values (made by qvcrhInitWith); with one made with the skip
 * flag, dates and times are written as their numbers of seconds. */
int32_t qvcxmlResultsToXML(struct QVCMetaData* reply, struct QVCRowHandler* handler, QVCXMLResult* result,
                           FILE* stream, const char* resultsName, const char* rowName);

#ifdef __cplusplus
}
#endif

#endif
