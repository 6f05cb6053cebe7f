// The connection that stands in for agent connections until the client
// command set is built: it is listed like an agent connection, runs the
// server's side of the handshake (secured when the server runs with secure
// communication and the accept loop says so), then waits on its thread
// until the peer closes, sends anything, or the stop closes its socket; a
// handshake gets 30 s and the silence after it 10 minutes.
// Anything a client sends is answered by closing the connection with the
// line "Agent connections cannot run commands yet: connection closed": no
// command is ever pretended to run.
//
// Each connection belongs to its own detached thread; the record lives
// until that thread has unlisted it. qvacCloseSocket (under the server
// mutex) only shuts the socket down, which ends the thread's wait; the
// thread closes the descriptor itself, so no descriptor is reused while a
// thread still polls it.
#pragma once

struct QVServerConnectionHandler;

const QVServerConnectionHandler* qvsrvHandshakeConnectionHandler();
