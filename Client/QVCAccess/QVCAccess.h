/* QVCAccess: the client library's public interface, for C and C++.
 *
 * A program calls qvcInitialize once before anything else, connects
 * (qvcdcConnectToDatabaseUsingPort), opens a session (qvcdcCreateSession),
 * runs SQL (qvcdcExecuteDirectSQL), fetches raw batches (qvcmdFetch), decodes
 * them with a row handler (qvcrhInitWith, qvcrhAddBatch, qvcrhFirstRow,
 * qvcrhNextRow) and releases what it got (qvcrhRelease, qvcmdRelease,
 * qvcdcClose, qvcdcRelease). Texts the library returns belong to the record
 * they come from unless a function says "new"; new texts, raw batches not
 * handed to a row handler and large-object bytes are freed with free().
 *
 * The library takes no lock on the caller's behalf: a record is used by one
 * thread at a time (qvcdcInterruptAgent excepted).
 *
 * The exported names are exactly those of QVCAccess.exports.
 *
 * The foundation operations below are declared with C linkage; a C++
 * program that also includes the foundation's own (C++) headers defines
 * QVC_NO_FOUNDATION_DECLARATIONS before this header and leaves them out. */
#ifndef QVC_ACCESS_H
#define QVC_ACCESS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "QVCBlobHandle.h"
#include "QVCBlobStream.h"
#include "QVCDatabaseConnection.h"
#include "QVCDateSupport.h"
#include "QVCErrorMetaData.h"
#include "QVCKeywords.h"
#include "QVCLibrary.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"
#include "QVCTimeZones.h"
#include "QVCXMLOutput.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QVC_NO_FOUNDATION_DECLARATIONS
/* Foundation operations exported by the library (their behaviour in this
 * library: arrays grow by 10 slots and "absent" is -1). */
typedef struct QVArray QVArray;
typedef struct QVCPList QVCPList;
typedef struct KSRSAKey KSRSAKey;
typedef struct KSSecureSocket KSSecureSocket;
typedef struct QVDecimal {
  uint32_t flags;
  uint16_t words[8];
} QVDecimal;
typedef int (*KSRSAProgressFunction)(int stage, int count, void* argument);

QVArray* qvaAllocInit(int32_t type);
QVArray* qvaAllocInitWithNULLs(int32_t type, int32_t n);
int32_t qvaObjectType(const QVArray* array);
int32_t qvaCount(const QVArray* array);
void* qvaObjectAtIndex(const QVArray* array, int32_t index);
int32_t qvaAddObject(QVArray* array, void* element);
int32_t qvaInsertObjectAtIndex(QVArray* array, int32_t index, void* element);
void* qvaReplaceObjectAtIndex(QVArray* array, int32_t index, void* element);
void* qvaRemoveObjectAtIndex(QVArray* array, int32_t index);
void* qvaRemoveObjectIdenticalTo(QVArray* array, void* element);
int32_t qvaIndexOfObject(const QVArray* array, const char* text);
int32_t qvaIndexOfObjectIdenticalTo(const QVArray* array, const void* pointer);
void qvaSetReleaseObjects(QVArray* array, int32_t flag);
void qvaRelease(QVArray* array);
QVArray* qvaComponentsSeparatedByCharacter(const char* text, char separator);
void qvaSetValueAtIndex(QVArray* array, int32_t index, int32_t value);
int32_t qvaValueAtIndex(const QVArray* array, int32_t index);
void qvaSetArrayWithIndex(QVArray* array, int32_t index, QVArray* value);
QVArray* qvaArrayWithIndex(const QVArray* array, int32_t index);
void qvaSetObjectWithIndex(QVArray* array, int32_t index, void* value);
void* qvaObjectWithIndex(const QVArray* array, int32_t index);
void qvaSetIntWithIndex(QVArray* array, int32_t index, int32_t value);
int32_t qvaIntWithIndex(const QVArray* array, int32_t index);
QVCPList* qvcplParse(const char* text);
int qvcplIsDictionary(const QVCPList* node);
int qvcplIsArray(const QVCPList* node);
int qvcplIsString(const QVCPList* node);
QVCPList* qvcplValueForKey(const QVCPList* node, const char* key);
int32_t qvcplCount(const QVCPList* node);
const char* qvcplKeyAtIndex(const QVCPList* node, int32_t index);
QVCPList* qvcplValueAtIndex(const QVCPList* node, int32_t index);
const char* qvcplString(const QVCPList* node);
void qvcplRelease(QVCPList* node);
void qvcplDump(const QVCPList* node);
char* kscPasswordDigest(const char* password, const char* user, char* out);
KSRSAKey* kscGenerateKeyRSA(int bits);
KSRSAKey* kscGenerateKeyRSAProgress(int bits, KSRSAProgressFunction callback, void* argument);
int kscRSA2Bin(const KSRSAKey* key, uint8_t** out, size_t* length);
KSRSAKey* kscBin2RSA(const uint8_t** cursor, size_t* remaining);
KSRSAKey* kscPublicRSA(const uint8_t** cursor, size_t* remaining);
int kscRSAPublic(const KSRSAKey* key, uint8_t** out, size_t* length);
int kscRSASize(const KSRSAKey* key);
int kscRSAEncrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding);
int kscRSADecrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding);
void kscReleaseRSA(KSRSAKey* key);
void* kscRandomBytes(void* buffer, size_t count);
KSSecureSocket* ksssSocket(void);
int ksssConnect(KSSecureSocket* socket, uint32_t address, int port);
int ksssSecureSocket(KSSecureSocket* socket);
int ksssSend(KSSecureSocket* socket, const void* bytes, size_t count);
int ksssSendLength(KSSecureSocket* socket, const void* bytes, size_t count);
int ksssReceive(KSSecureSocket* socket, void* buffer, size_t count);
int64_t ksssReceiveLength(KSSecureSocket* socket, uint32_t maximum);
int ksssShutdown(KSSecureSocket* socket, int direction);
int ksssClose(KSSecureSocket* socket);
int ksssMessagePending(KSSecureSocket* socket);
void kssInitialize(void);
void kssSetDefaults(double timeoutSeconds, int pingCount);
double ksWallTime(void);
char* ksExecutableDirectory(const char* programName, const char* suffix, size_t size, char* pathBuffer);
uint32_t ksipGetHostAddress(const char* name);
char* ksfConvertPathToHostFS(const char* path, char* buffer);
int qvcdsDaysInMonth(int month);
int qvcdsIsLeapYear(int year);
int64_t qvcdsConvertYearToDays(int year);
double qvcdsConvertDateToYearMonthDay(double seconds, int* year, int* month, int* day);
void qvcdsConvertTimeToHourMinuteSeconds(double seconds, int* hour, int* minute, double* secondsOut);
double qvcdsConvertTimestampToDateAndTime(double seconds, double* dayStart, double* time);
char* qvctzLocalTimeZoneName(char* buffer, size_t size);
void ksBugCheck(const char* format, ...) __attribute__((noreturn, format(printf, 1, 2)));
QVDecimal qvdecConvertFromString(QVDecimal* value, const char* text, int* digitCount);
QVDecimal* qvdecConvertFromDouble(QVDecimal* value, double number);
#endif

#ifdef __cplusplus
}
#endif

#endif
