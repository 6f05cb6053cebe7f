// The foundation's operations under their exported C names. The foundation
// is C++ (its names are mangled); each wrapper below is an extern "C"
// function whose assembler name is the exported one, so that the library's
// dynamic symbols are exactly the names of its version script.
//
// Generated once from the list of exported foundation names; edit both
// together with QVCAccess.exports and QVCAccess.h.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSHostAddress.h"
#include "KSPasswordDigest.h"
#include "KSPaths.h"
#include "KSRSAKey.h"
#include "KSSecureSocket.h"
#include "KSSocket.h"
#include "KSTimeZone.h"
#include "KSUtilities.h"
#include "QVArray.h"
#include "QVCPList.h"
#include "QVDateSupport.h"
#include "QVDecimal.h"

using KSRSAProgressFunction = KSRSAProgress;

// The label is the macro's argument turned into text, so QVC_EXPORT(qvaCount) yields
// __asm__("qvaCount"). Default visibility keeps the symbol exportable even when the library is
// built with hidden visibility, and "used" makes the compiler emit the function although it sees
// no reference to it. A label and attributes written this way are accepted on a declaration but
// not between a function's head and its body, which is why a wrapper takes a declaration and then
// a definition.
#define QVC_EXPORT(name) __asm__(#name) __attribute__((visibility("default"), used))

extern "C" {

// The qvcx_ prefix gives the wrapper a C++ name of its own, so "::qvaAllocInit" in the body means
// the foundation's mangled function and not the wrapper itself. The definition on the next line
// repeats no attributes: it takes label and visibility from this declaration, which must therefore
// come first. A new export follows the same two-line pattern.
QVArray* qvcx_qvaAllocInit(int32_t type) QVC_EXPORT(qvaAllocInit);
QVArray* qvcx_qvaAllocInit(int32_t type) { return ::qvaAllocInit(type); }
QVArray* qvcx_qvaAllocInitWithNULLs(int32_t type, int32_t n) QVC_EXPORT(qvaAllocInitWithNULLs);
QVArray* qvcx_qvaAllocInitWithNULLs(int32_t type, int32_t n) { return ::qvaAllocInitWithNULLs(type, n); }
int32_t qvcx_qvaObjectType(const QVArray* array) QVC_EXPORT(qvaObjectType);
int32_t qvcx_qvaObjectType(const QVArray* array) { return ::qvaObjectType(array); }
int32_t qvcx_qvaCount(const QVArray* array) QVC_EXPORT(qvaCount);
int32_t qvcx_qvaCount(const QVArray* array) { return ::qvaCount(array); }
// The element comes back as an untyped, non-const pointer even from a const array, so the caller
// must know the element type and cast. The wrapper adds no check of array or index; whatever
// happens for a bad one is decided by the foundation.
void* qvcx_qvaObjectAtIndex(const QVArray* array, int32_t index) QVC_EXPORT(qvaObjectAtIndex);
void* qvcx_qvaObjectAtIndex(const QVArray* array, int32_t index) { return ::qvaObjectAtIndex(array, index); }
// Code inside the library that includes QVArray.h, such as QVCErrorMetaData.cpp, calls the
// foundation's function directly and does not pass through this wrapper. A check or side effect
// added here would reach only callers that bind to the exported C name.
int32_t qvcx_qvaAddObject(QVArray* array, void* element) QVC_EXPORT(qvaAddObject);
int32_t qvcx_qvaAddObject(QVArray* array, void* element) { return ::qvaAddObject(array, element); }
int32_t qvcx_qvaInsertObjectAtIndex(QVArray* array, int32_t index, void* element) QVC_EXPORT(qvaInsertObjectAtIndex);
int32_t qvcx_qvaInsertObjectAtIndex(QVArray* array, int32_t index, void* element) { return ::qvaInsertObjectAtIndex(array, index, element); }
void* qvcx_qvaReplaceObjectAtIndex(QVArray* array, int32_t index, void* element) QVC_EXPORT(qvaReplaceObjectAtIndex);
void* qvcx_qvaReplaceObjectAtIndex(QVArray* array, int32_t index, void* element) { return ::qvaReplaceObjectAtIndex(array, index, element); }
void* qvcx_qvaRemoveObjectAtIndex(QVArray* array, int32_t index) QVC_EXPORT(qvaRemoveObjectAtIndex);
void* qvcx_qvaRemoveObjectAtIndex(QVArray* array, int32_t index) { return ::qvaRemoveObjectAtIndex(array, index); }
void* qvcx_qvaRemoveObjectIdenticalTo(QVArray* array, void* element) QVC_EXPORT(qvaRemoveObjectIdenticalTo);
void* qvcx_qvaRemoveObjectIdenticalTo(QVArray* array, void* element) { return ::qvaRemoveObjectIdenticalTo(array, element); }
int32_t qvcx_qvaIndexOfObject(const QVArray* array, const char* text) QVC_EXPORT(qvaIndexOfObject);
int32_t qvcx_qvaIndexOfObject(const QVArray* array, const char* text) { return ::qvaIndexOfObject(array, text); }
int32_t qvcx_qvaIndexOfObjectIdenticalTo(const QVArray* array, const void* pointer) QVC_EXPORT(qvaIndexOfObjectIdenticalTo);
int32_t qvcx_qvaIndexOfObjectIdenticalTo(const QVArray* array, const void* pointer) { return ::qvaIndexOfObjectIdenticalTo(array, pointer); }
void qvcx_qvaSetReleaseObjects(QVArray* array, int32_t flag) QVC_EXPORT(qvaSetReleaseObjects);
void qvcx_qvaSetReleaseObjects(QVArray* array, int32_t flag) { ::qvaSetReleaseObjects(array, flag); }
void qvcx_qvaRelease(QVArray* array) QVC_EXPORT(qvaRelease);
void qvcx_qvaRelease(QVArray* array) { ::qvaRelease(array); }
QVArray* qvcx_qvaComponentsSeparatedByCharacter(const char* text, char separator) QVC_EXPORT(qvaComponentsSeparatedByCharacter);
QVArray* qvcx_qvaComponentsSeparatedByCharacter(const char* text, char separator) { return ::qvaComponentsSeparatedByCharacter(text, separator); }
// The index and the value are both int32_t, so swapping them in the forwarding call would compile
// without a complaint and store under the wrong position. Keep the order array, index, value in
// the declaration, the definition and the call.
void qvcx_qvaSetValueAtIndex(QVArray* array, int32_t index, int32_t value) QVC_EXPORT(qvaSetValueAtIndex);
void qvcx_qvaSetValueAtIndex(QVArray* array, int32_t index, int32_t value) { ::qvaSetValueAtIndex(array, index, value); }
int32_t qvcx_qvaValueAtIndex(const QVArray* array, int32_t index) QVC_EXPORT(qvaValueAtIndex);
int32_t qvcx_qvaValueAtIndex(const QVArray* array, int32_t index) { return ::qvaValueAtIndex(array, index); }
void qvcx_qvaSetArrayWithIndex(QVArray* array, int32_t index, QVArray* value) QVC_EXPORT(qvaSetArrayWithIndex);
void qvcx_qvaSetArrayWithIndex(QVArray* array, int32_t index, QVArray* value) { ::qvaSetArrayWithIndex(array, index, value); }
QVArray* qvcx_qvaArrayWithIndex(const QVArray* array, int32_t index) QVC_EXPORT(qvaArrayWithIndex);
QVArray* qvcx_qvaArrayWithIndex(const QVArray* array, int32_t index) { return ::qvaArrayWithIndex(array, index); }
void qvcx_qvaSetObjectWithIndex(QVArray* array, int32_t index, void* value) QVC_EXPORT(qvaSetObjectWithIndex);
void qvcx_qvaSetObjectWithIndex(QVArray* array, int32_t index, void* value) { ::qvaSetObjectWithIndex(array, index, value); }
void* qvcx_qvaObjectWithIndex(const QVArray* array, int32_t index) QVC_EXPORT(qvaObjectWithIndex);
void* qvcx_qvaObjectWithIndex(const QVArray* array, int32_t index) { return ::qvaObjectWithIndex(array, index); }
// This has the same parameter types as qvcx_qvaSetValueAtIndex, so a body that called the wrong
// one of the two would still compile and link. When copying a pair of lines, check that the label,
// the wrapper's name and the called name agree.
void qvcx_qvaSetIntWithIndex(QVArray* array, int32_t index, int32_t value) QVC_EXPORT(qvaSetIntWithIndex);
void qvcx_qvaSetIntWithIndex(QVArray* array, int32_t index, int32_t value) { ::qvaSetIntWithIndex(array, index, value); }
int32_t qvcx_qvaIntWithIndex(const QVArray* array, int32_t index) QVC_EXPORT(qvaIntWithIndex);
int32_t qvcx_qvaIntWithIndex(const QVArray* array, int32_t index) { return ::qvaIntWithIndex(array, index); }
QVCPList* qvcx_qvcplParse(const char* text) QVC_EXPORT(qvcplParse);
QVCPList* qvcx_qvcplParse(const char* text) { return ::qvcplParse(text); }
int qvcx_qvcplIsDictionary(const QVCPList* node) QVC_EXPORT(qvcplIsDictionary);
int qvcx_qvcplIsDictionary(const QVCPList* node) { return ::qvcplIsDictionary(node); }
int qvcx_qvcplIsArray(const QVCPList* node) QVC_EXPORT(qvcplIsArray);
int qvcx_qvcplIsArray(const QVCPList* node) { return ::qvcplIsArray(node); }
int qvcx_qvcplIsString(const QVCPList* node) QVC_EXPORT(qvcplIsString);
int qvcx_qvcplIsString(const QVCPList* node) { return ::qvcplIsString(node); }
QVCPList* qvcx_qvcplValueForKey(const QVCPList* node, const char* key) QVC_EXPORT(qvcplValueForKey);
QVCPList* qvcx_qvcplValueForKey(const QVCPList* node, const char* key) { return ::qvcplValueForKey(node, key); }
int32_t qvcx_qvcplCount(const QVCPList* node) QVC_EXPORT(qvcplCount);
int32_t qvcx_qvcplCount(const QVCPList* node) { return ::qvcplCount(node); }
const char* qvcx_qvcplKeyAtIndex(const QVCPList* node, int32_t index) QVC_EXPORT(qvcplKeyAtIndex);
const char* qvcx_qvcplKeyAtIndex(const QVCPList* node, int32_t index) { return ::qvcplKeyAtIndex(node, index); }
QVCPList* qvcx_qvcplValueAtIndex(const QVCPList* node, int32_t index) QVC_EXPORT(qvcplValueAtIndex);
QVCPList* qvcx_qvcplValueAtIndex(const QVCPList* node, int32_t index) { return ::qvcplValueAtIndex(node, index); }
const char* qvcx_qvcplString(const QVCPList* node) QVC_EXPORT(qvcplString);
const char* qvcx_qvcplString(const QVCPList* node) { return ::qvcplString(node); }
void qvcx_qvcplRelease(QVCPList* node) QVC_EXPORT(qvcplRelease);
void qvcx_qvcplRelease(QVCPList* node) { ::qvcplRelease(node); }
void qvcx_qvcplDump(const QVCPList* node) QVC_EXPORT(qvcplDump);
void qvcx_qvcplDump(const QVCPList* node) { ::qvcplDump(node); }
// The buffer "out" arrives without a size, so nothing at this level can bound what is written. The
// caller has to provide the room that the foundation's digest function needs.
char* qvcx_kscPasswordDigest(const char* password, const char* user, char* out) QVC_EXPORT(kscPasswordDigest);
char* qvcx_kscPasswordDigest(const char* password, const char* user, char* out) { return ::kscPasswordDigest(password, user, out); }
KSRSAKey* qvcx_kscGenerateKeyRSA(int bits) QVC_EXPORT(kscGenerateKeyRSA);
KSRSAKey* qvcx_kscGenerateKeyRSA(int bits) { return ::kscGenerateKeyRSA(bits); }
// The callback and its argument are handed on untouched, so the function runs with exactly the
// pointer the caller gave. KSRSAProgressFunction is only another name for the foundation's
// KSRSAProgress; a change to that type changes this exported signature too.
KSRSAKey* qvcx_kscGenerateKeyRSAProgress(int bits, KSRSAProgressFunction callback, void* argument) QVC_EXPORT(kscGenerateKeyRSAProgress);
KSRSAKey* qvcx_kscGenerateKeyRSAProgress(int bits, KSRSAProgressFunction callback, void* argument) { return ::kscGenerateKeyRSAProgress(bits, callback, argument); }
int qvcx_kscRSA2Bin(const KSRSAKey* key, uint8_t** out, size_t* length) QVC_EXPORT(kscRSA2Bin);
int qvcx_kscRSA2Bin(const KSRSAKey* key, uint8_t** out, size_t* length) { return ::kscRSA2Bin(key, out, length); }
// Both parameters are addresses of the caller's own variables and are passed through as they are.
// Copying them into locals here would hide any change the foundation makes to the cursor or the
// remaining count from the caller.
KSRSAKey* qvcx_kscBin2RSA(const uint8_t** cursor, size_t* remaining) QVC_EXPORT(kscBin2RSA);
KSRSAKey* qvcx_kscBin2RSA(const uint8_t** cursor, size_t* remaining) { return ::kscBin2RSA(cursor, remaining); }
KSRSAKey* qvcx_kscPublicRSA(const uint8_t** cursor, size_t* remaining) QVC_EXPORT(kscPublicRSA);
KSRSAKey* qvcx_kscPublicRSA(const uint8_t** cursor, size_t* remaining) { return ::kscPublicRSA(cursor, remaining); }
int qvcx_kscRSAPublic(const KSRSAKey* key, uint8_t** out, size_t* length) QVC_EXPORT(kscRSAPublic);
int qvcx_kscRSAPublic(const KSRSAKey* key, uint8_t** out, size_t* length) { return ::kscRSAPublic(key, out, length); }
int qvcx_kscRSASize(const KSRSAKey* key) QVC_EXPORT(kscRSASize);
int qvcx_kscRSASize(const KSRSAKey* key) { return ::kscRSASize(key); }
// The length comes before the two buffers and the padding after them. Both are int, so exchanging
// them would compile silently. The target buffer has no size parameter, so its capacity is the
// caller's responsibility.
int qvcx_kscRSAEncrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) QVC_EXPORT(kscRSAEncrypt);
int qvcx_kscRSAEncrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) { return ::kscRSAEncrypt(key, length, from, to, padding); }
int qvcx_kscRSADecrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) QVC_EXPORT(kscRSADecrypt);
int qvcx_kscRSADecrypt(const KSRSAKey* key, int length, const uint8_t* from, uint8_t* to, int padding) { return ::kscRSADecrypt(key, length, from, to, padding); }
void qvcx_kscReleaseRSA(KSRSAKey* key) QVC_EXPORT(kscReleaseRSA);
void qvcx_kscReleaseRSA(KSRSAKey* key) { ::kscReleaseRSA(key); }
void* qvcx_kscRandomBytes(void* buffer, size_t count) QVC_EXPORT(kscRandomBytes);
void* qvcx_kscRandomBytes(void* buffer, size_t count) { return ::kscRandomBytes(buffer, count); }
KSSecureSocket* qvcx_ksssSocket(void) QVC_EXPORT(ksssSocket);
KSSecureSocket* qvcx_ksssSocket(void) { return ::ksssSocket(); }
// The peer is given as a 32-bit number, not as a name, so a host name has to be resolved first;
// ksipGetHostAddress returns the same type. 32 bits have room for an IPv4 address but not for an
// IPv6 one.
int qvcx_ksssConnect(KSSecureSocket* socket, uint32_t address, int port) QVC_EXPORT(ksssConnect);
int qvcx_ksssConnect(KSSecureSocket* socket, uint32_t address, int port) { return ::ksssConnect(socket, address, port); }
int qvcx_ksssSecureSocket(KSSecureSocket* socket) QVC_EXPORT(ksssSecureSocket);
int qvcx_ksssSecureSocket(KSSecureSocket* socket) { return ::ksssSecureSocket(socket); }
int qvcx_ksssSend(KSSecureSocket* socket, const void* bytes, size_t count) QVC_EXPORT(ksssSend);
int qvcx_ksssSend(KSSecureSocket* socket, const void* bytes, size_t count) { return ::ksssSend(socket, bytes, count); }
int qvcx_ksssSendLength(KSSecureSocket* socket, const void* bytes, size_t count) QVC_EXPORT(ksssSendLength);
int qvcx_ksssSendLength(KSSecureSocket* socket, const void* bytes, size_t count) { return ::ksssSendLength(socket, bytes, count); }
int qvcx_ksssReceive(KSSecureSocket* socket, void* buffer, size_t count) QVC_EXPORT(ksssReceive);
int qvcx_ksssReceive(KSSecureSocket* socket, void* buffer, size_t count) { return ::ksssReceive(socket, buffer, count); }
// The result is wider than the uint32_t maximum on purpose of range: int64_t holds lengths up to
// 4294967295 and still leaves negative values distinct. Narrowing it to int would lose lengths
// from 2147483648 upward.
int64_t qvcx_ksssReceiveLength(KSSecureSocket* socket, uint32_t maximum) QVC_EXPORT(ksssReceiveLength);
int64_t qvcx_ksssReceiveLength(KSSecureSocket* socket, uint32_t maximum) { return ::ksssReceiveLength(socket, maximum); }
int qvcx_ksssShutdown(KSSecureSocket* socket, int direction) QVC_EXPORT(ksssShutdown);
int qvcx_ksssShutdown(KSSecureSocket* socket, int direction) { return ::ksssShutdown(socket, direction); }
int qvcx_ksssClose(KSSecureSocket* socket) QVC_EXPORT(ksssClose);
int qvcx_ksssClose(KSSecureSocket* socket) { return ::ksssClose(socket); }
int qvcx_ksssMessagePending(KSSecureSocket* socket) QVC_EXPORT(ksssMessagePending);
int qvcx_ksssMessagePending(KSSecureSocket* socket) { return ::ksssMessagePending(socket); }
void qvcx_kssInitialize(void) QVC_EXPORT(kssInitialize);
void qvcx_kssInitialize(void) { ::kssInitialize(); }
void qvcx_kssSetDefaults(double timeoutSeconds, int pingCount) QVC_EXPORT(kssSetDefaults);
void qvcx_kssSetDefaults(double timeoutSeconds, int pingCount) { ::kssSetDefaults(timeoutSeconds, pingCount); }
double qvcx_ksWallTime(void) QVC_EXPORT(ksWallTime);
double qvcx_ksWallTime(void) { return ::ksWallTime(); }
// Here the size comes before the buffer, whereas qvcx_qvctzLocalTimeZoneName takes the buffer
// first, and qvcx_ksfConvertPathToHostFS takes a buffer with no size at all. Check the order for
// each function when adding a call.
char* qvcx_ksExecutableDirectory(const char* programName, const char* suffix, size_t size, char* pathBuffer) QVC_EXPORT(ksExecutableDirectory);
char* qvcx_ksExecutableDirectory(const char* programName, const char* suffix, size_t size, char* pathBuffer) { return ::ksExecutableDirectory(programName, suffix, size, pathBuffer); }
uint32_t qvcx_ksipGetHostAddress(const char* name) QVC_EXPORT(ksipGetHostAddress);
uint32_t qvcx_ksipGetHostAddress(const char* name) { return ::ksipGetHostAddress(name); }
char* qvcx_ksfConvertPathToHostFS(const char* path, char* buffer) QVC_EXPORT(ksfConvertPathToHostFS);
char* qvcx_ksfConvertPathToHostFS(const char* path, char* buffer) { return ::ksfConvertPathToHostFS(path, buffer); }
// No year is passed, so the result cannot tell a leap February from a common one. A caller that
// needs the exact length must combine it with qvcdsIsLeapYear for its year.
int qvcx_qvcdsDaysInMonth(int month) QVC_EXPORT(qvcdsDaysInMonth);
int qvcx_qvcdsDaysInMonth(int month) { return ::qvcdsDaysInMonth(month); }
int qvcx_qvcdsIsLeapYear(int year) QVC_EXPORT(qvcdsIsLeapYear);
int qvcx_qvcdsIsLeapYear(int year) { return ::qvcdsIsLeapYear(year); }
int64_t qvcx_qvcdsConvertYearToDays(int year) QVC_EXPORT(qvcdsConvertYearToDays);
int64_t qvcx_qvcdsConvertYearToDays(int year) { return ::qvcdsConvertYearToDays(year); }
// The parts of the date go out through three pointers while the function result is a separate
// double, so the wrapper has to return that value as well as forward the pointers.
double qvcx_qvcdsConvertDateToYearMonthDay(double seconds, int* year, int* month, int* day) QVC_EXPORT(qvcdsConvertDateToYearMonthDay);
double qvcx_qvcdsConvertDateToYearMonthDay(double seconds, int* year, int* month, int* day) { return ::qvcdsConvertDateToYearMonthDay(seconds, year, month, day); }
void qvcx_qvcdsConvertTimeToHourMinuteSeconds(double seconds, int* hour, int* minute, double* secondsOut) QVC_EXPORT(qvcdsConvertTimeToHourMinuteSeconds);
void qvcx_qvcdsConvertTimeToHourMinuteSeconds(double seconds, int* hour, int* minute, double* secondsOut) { ::qvcdsConvertTimeToHourMinuteSeconds(seconds, hour, minute, secondsOut); }
double qvcx_qvcdsConvertTimestampToDateAndTime(double seconds, double* dayStart, double* time) QVC_EXPORT(qvcdsConvertTimestampToDateAndTime);
double qvcx_qvcdsConvertTimestampToDateAndTime(double seconds, double* dayStart, double* time) { return ::qvcdsConvertTimestampToDateAndTime(seconds, dayStart, time); }
char* qvcx_qvctzLocalTimeZoneName(char* buffer, size_t size) QVC_EXPORT(qvctzLocalTimeZoneName);
char* qvcx_qvctzLocalTimeZoneName(char* buffer, size_t size) { return ::qvctzLocalTimeZoneName(buffer, size); }

// The format attribute says that parameter 1 is a printf format and its arguments start at
// parameter 2, so the compiler can check calls that see this declaration. With noreturn, callers
// are compiled as if nothing follows the call, so the body must never reach its end; it relies on
// the foundation's function not returning.
void qvcx_ksBugCheck(const char* format, ...) QVC_EXPORT(ksBugCheck) __attribute__((noreturn, format(printf, 1, 2)));
void qvcx_ksBugCheck(const char* format, ...) {
  // The arguments are formatted here because a function with "..." cannot pass its own variable
  // arguments on to another such function. The finished text then travels as the argument of "%s":
  // a percent sign that came in with an argument, as in "50%d", is not read as a directive a
  // second time.
  char message[1024];
  va_list args;
  va_start(args, format);
  // At most 1023 characters and the closing NUL are written; a longer message is cut, not refused.
  vsnprintf(message, sizeof message, format, args);
  // This has to come before the foundation's call, since control does not come back from there.
  va_end(args);
  ::ksBugCheck("%s", message);
}

// The decimal is returned by value as well as being reachable through the pointer, so QVDecimal
// must stay a plain C structure. Giving it a destructor or a copy constructor could change how it
// is returned and break callers compiled as C.
QVDecimal qvcx_qvdecConvertFromString(QVDecimal* value, const char* text, int* digitCount)
    QVC_EXPORT(qvdecConvertFromString);
QVDecimal qvcx_qvdecConvertFromString(QVDecimal* value, const char* text, int* digitCount) {
  // The digit count is handed on without a test; qvcx_qvdecConvertFromDouble below calls the same
  // foundation function with a null pointer there.
  return ::qvdecConvertFromString(value, text, digitCount);
}

// The shortest decimal text that reads back to the same double, as a decimal.
QVDecimal* qvcx_qvdecConvertFromDouble(QVDecimal* value, double number) QVC_EXPORT(qvdecConvertFromDouble);
// Goes through text: it prints the number with 1, 2, 3 and more significant digits until one text
// reads back as the same double, then lets the string conversion build the decimal. So 0.1 becomes
// "0.1" and not the long binary expansion 0.1000000000000000055. 1234.5 fails with four digits,
// which give "1234", and stops at five with "1234.5".
QVDecimal* qvcx_qvdecConvertFromDouble(QVDecimal* value, double number) {
  // A null target gives null back before any formatting is done.
  if (!value) return value;
  // The longest text "%.17g" gives for a double has 24 characters, for example
  // "-2.2250738585072014e-308", so 64 bytes leave ample room.
  char text[64];
  // Seventeen significant digits are enough to identify any IEEE 754 double, so for a finite
  // number the loop ends with a matching text at the latest in its last round.
  for (int digits = 1; digits <= 17; digits++) {
    // "%g" switches to exponent form when the exponent is not below the digit count, so 100 is
    // already accepted in the first round as "1e+02". The string conversion therefore has to read
    // exponents even for small whole numbers.
    snprintf(text, sizeof text, "%.*g", digits, number);
    // The exact comparison is intended: a text that is merely close would yield a different
    // decimal. A NaN equals nothing, itself included, so it runs through all rounds and the text
    // of the last one is used; an infinity matches in the first round.
    if (strtod(text, nullptr) == number) break;
  }
  ::qvdecConvertFromString(value, text, nullptr);
  // Returns the caller's own pointer, not a new block, so there is nothing extra to free.
  return value;
}

}  // extern "C"

