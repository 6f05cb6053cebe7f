// IPv4 stream sockets, whole-count transfers, frames and out-of-band bytes.
//
// Frames are a 4-byte big-endian payload length followed by the payload
// (docs/formats/frames.md). Besides the stream a connection carries single
// urgent bytes: 255 is a ping, answered with one urgent 254; 254 is the echo;
// any other byte goes to the socket's out-of-band handler (clients send 1 to
// interrupt a running statement).
//
// Socket records: one process-wide table indexed by descriptor holds, for
// each registered descriptor, its out-of-band handler and peer-ping state.
// The table grows by chunks of 1024 slots as descriptors need them, so a
// descriptor of any number (below 2^24) gets a record.
// The socket-table mutex guards registration and closing, the records'
// handler and argument, and the high-water mark; a slot changes under the
// table mutex and its own slot mutex. A transfer takes no table-wide mutex:
// a send takes none unless it has to wait for buffer space, a receive on a
// descriptor without a record none at all, on one with a record only that
// slot's mutex, to take a reference (an atomic count). The
// table holds one reference to a record; every transfer and urgent-byte
// dispatch holds one more for its duration, so a record outlives a
// concurrent kssClose until the last user lets go. The ping times and
// settings are atomics written by whichever thread transfers.
//
// Urgent bytes are taken as soon as they arrive, whatever the connection's
// thread is doing: one thread per process (started at the first
// registration) waits for SIGURG, which every registered descriptor directs
// to it alone, and for each registered descriptor reads the ordinary stream
// up to the urgent mark into the record's read-ahead bytes, takes the urgent
// byte and reacts to it. No work is done in a signal handler. Reaching the
// mark matters: TCP keeps only the newest mark, and an urgent byte whose
// mark the reader has not reached when the next urgent byte arrives stays in
// the stream as an ordinary byte (Linux), which would put the frames out of
// step. A receive on a registered descriptor reads the read-ahead bytes
// first, takes an urgent byte it meets at the mark, and takes one that
// arrives while it waits; kssDispatchUrgent reports handled bytes.
//
// Each record's read mutex is held around every receive from its
// descriptor and every reaction to an urgent byte, never across a wait; it
// guards the read-ahead bytes (at most 8 MiB; past that the owner has to
// read on before more urgent bytes are taken). A reaction runs with it
// held, so every stream byte sent after an urgent byte is received only
// after the reaction; an out-of-band handler therefore runs on any thread
// and must not receive on or close its own descriptor. Lock order: read
// mutex, then a slot mutex or the socket-table mutex. SIGURG is directed to
// the urgent thread alone (F_SETOWN_EX), so other threads need not block it.
//
// Any thread may use any descriptor. The layer never closes a descriptor on
// failure except where a function says so; the caller closes it.
#pragma once

#include <cstddef>
#include <cstdint>

// Called with every urgent byte other than 254 and 255; its result is ignored.
typedef int (*KSOutOfBandHandler)(void* argument, int byte);

struct KSSocketRecord;

// A length word that never starts a frame.
constexpr uint32_t kssNoLength = 0xffffffffu;

enum : int { kssShutdownRead = 0, kssShutdownWrite = 1, kssShutdownBoth = 2 };

// Once per process before other use (later calls do nothing): sets up the
// table and the urgent-data signal settings.
void kssInitialize();
// Sets SIGURG and SIGIO to be ignored by every thread but the urgent thread,
// which blocks SIGURG and waits for it. Failures are reported with
// perror("SIGURG").
void kssInstallUrgentHandler();

// New IPv4 stream socket, close-on-exec, no-delay on; -1 on failure.
int kssSocket();
// Close-on-exec and no-delay on an existing descriptor; the descriptor, or
// -1 after closing it when no-delay cannot be set.
int kssPrepareDescriptor(int descriptor);
// Binds to port on all local addresses after switching address reuse on
// (logging "Could not reuse local address" when that fails). 1 on success.
int kssBind(int descriptor, int port);
int kssSetReuseAddress(int descriptor);
int kssSetKeepAlive(int descriptor);
// Holds a TCP socket's output back (on) until it is switched off, which
// sends what was held: the frames of one reply leave as one segment and
// wake the peer once. 0 for a socket that is not TCP (nothing changes).
int kssSetCork(int descriptor, int on);
int kssListen(int descriptor, int backlog);
// address is host order (127.0.0.1 is 0x7f000001). 1 on success.
int kssConnect(int descriptor, uint32_t address, int port);
// Waits for and accepts one connection: the new descriptor (close-on-exec,
// no-delay) or -1. While the process or system has no descriptor left it
// logs "kssAccept: Accept failed (<errno>): <text>" and tries again every 10
// milliseconds. peerAddress (may be NULL) receives the peer's address.
int kssAccept(int descriptor, uint32_t* peerAddress);
// direction: kssShutdownRead, kssShutdownWrite or kssShutdownBoth.
int kssShutdown(int descriptor, int direction);
// Drops the descriptor's record, if any, and closes it; 1 when close succeeded.
int kssClose(int descriptor);
int kssLocalPort(int descriptor);
uint32_t kssLocalAddress(int descriptor);
// 1 when something can be read without waiting (read-ahead or received
// bytes, or the peer's close).
int kssMessagePending(int descriptor);

// 1 when all count bytes went out (or arrived), else 0. A count of 0
// succeeds without a system call. A peer that closes before count bytes
// arrived makes the receive fail. On a descriptor with the peer ping on, a
// transfer gives up after the time-out of peer silence.
int kssSendAll(int descriptor, const void* bytes, size_t count);
int kssReceiveAll(int descriptor, void* buffer, size_t count);

// Sends the length word and the payload with one gathering send (no copy).
// 0 when it failed, or when count does not fit a length word below 0xffffffff.
int kssSendFrame(int descriptor, const void* bytes, size_t count);
// Reads the next frame's length word. The length, or -1 when it cannot be
// read, when it is 0xffffffff, or when it exceeds maximum (errno EMSGSIZE);
// the caller sets maximum for its protocol, allocates the payload and reads
// it with kssReceiveAll. After -1 the stream is out of step: close it.
int64_t kssReceiveLength(int descriptor, uint32_t maximum);
// The same checks on a length word already read (4 big-endian bytes).
int64_t kssFrameLength(const void* word, uint32_t maximum);

// Registers descriptor and sets its handler and argument,
// replacing earlier ones; handler may be NULL. Always 1.
int kssSetInterruptHandler(int descriptor, KSOutOfBandHandler handler, void* argument);
// Sends one urgent byte; 1 when it went out.
int kssSendInterrupt(int descriptor, int byte);
// Takes one urgent byte without waiting (reading the stream up to its mark
// into the read-ahead bytes) and reacts to it: records contact, answers 255
// with 254, ignores 254, passes any other byte to the handler. The byte, or
// -1 when none was waiting. The caller holds a reference to record (the
// transfer loops and kssDispatchUrgent do); record may be NULL.
int kssHandleUrgentByte(int descriptor, KSSocketRecord* record);
// Waits up to milliseconds (0: only looks, -1: no limit) until an urgent
// byte on a registered descriptor has been handled, by the urgent thread or
// by this call, and reports it (the oldest not yet reported; the last 64 are
// kept). The byte, or -1 when none came or the descriptor has no record.
int kssDispatchUrgent(int descriptor, int milliseconds);

// Registers descriptor like kssSetInterruptHandler (keeping its handler) and
// switches the peer ping on: a waiting transfer sends an urgent 255 every
// timeout / pingCount seconds of silence and gives up after timeout seconds
// without anything from the peer. Always 1.
int kssEnablePeerPing(int descriptor, double timeoutSeconds, int pingCount);
// Client library only: the peer-ping defaults (both 0 at start) that every
// later kssConnect applies to its socket when pingCount is not 0. In that
// flavour a receive also counts the silence from the moment it starts
// waiting, not from the last byte received.
#if QV_CLIENT_LIBRARY
void kssSetDefaults(double timeoutSeconds, int pingCount);
#endif
// Changes time-out and ping interval of a registered descriptor; always 1.
int kssSetTimeout(int descriptor, double timeoutSeconds, int pingCount);

// One above the highest registered descriptor; 0 when none is registered.
int kssHighWaterMark();

void ksSleepMilliseconds(int milliseconds);
