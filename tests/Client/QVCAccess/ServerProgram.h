// Client tests that go through the server program (tests/support/
// QVRealServer.h) ask it first whether it keeps large objects yet.
#pragma once

#include <cstdlib>
#include <string>

#include "QVCDatabaseConnection.h"

namespace qvctest {

// The server's answer to a one-byte BLOB upload on a fresh connection to
// port (with a _SYSTEM session); "00000$emsg=377" when uploads are not built
// yet. The connection is closed afterwards: a server without uploads reads
// the byte as the start of a frame.
inline std::string UploadAnswer(int port) {
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", port, "");
  if (!c) return "no connection";
  std::string answer = "no session";
  QVCMetaData* session = qvcdcCreateSession(c, "probe", "_SYSTEM", "", "tester");
  if (session && !qvcmdErrorsFound(session) && qvccsWriteMessage(c->socket, "H0000000001") &&
      qvccsWriteRawData(c->socket, "x", 1)) {
    char* text = qvccsReadMessage(c->socket);
    answer = text ? text : "no answer";
    free(text);
  }
  qvcmdRelease(session);
  qvcdcClose(c);
  qvcdcRelease(c);
  return answer;
}

inline bool UploadsNotBuilt(const std::string& answer) { return answer == "00000$emsg=377"; }

}  // namespace qvctest
