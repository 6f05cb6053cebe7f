#include "QVSessionTemporaryTables.h"

#include <vector>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVAgentConnection.h"
#include "QVCheckTables.h"
#include "QVDefinitionRows.h"
#include "QVDropStatements.h"
#include "QVExecuteContext.h"
#include "QVServer.h"
#include "QVSession.h"
#include "QVTemporaryTables.h"
#include "QVTTransaction.h"

namespace {

constexpr int32_t kNoStorage = 0x7FFFFFFF;
// Note kinds are the checker's table classes.
constexpr int32_t kDeclared = IL2TableClassDerived;
constexpr int32_t kGlobal = IL2TableClassOtherTemporary;
constexpr int32_t kDeleteRows = 0;

std::vector<QVTempTableInfo>& notesOf(QVSession* session) {
  if (!session->temporaryTables) session->temporaryTables = new std::vector<QVTempTableInfo>();
  return *session->temporaryTables;
}

bool hasNotes(const QVSession* session) { return session->temporaryTables && !session->temporaryTables->empty(); }

// Runs work in the session's context with the transaction given, and puts
// the context's own back.
template <typename Work>
auto inTransaction(QVSession* session, QVTTransaction* transaction, Work work) {
  QVExecuteContext* context = session->context;
  QVTTransaction* saved = context->transaction;
  context->transaction = transaction;
  auto result = work(context);
  context->transaction = saved;
  return result;
}

int dropNote(QVSession* session, const QVTempTableInfo& note) {
  return note.kind == kDeclared ? qvsesDropDeclaredTemporaryTable(session, note)
                                : qvsesDropTemporaryInstance(session, note);
}

}  // namespace

void qvsesSetTempTableInfo(QVSession* session, int32_t kind, int32_t tableKey, int32_t storage, int32_t onCommit) {
  for (QVTempTableInfo& note : notesOf(session)) {
    if (note.tableKey != tableKey) continue;
    note.storage = storage;
    note.onCommit = onCommit;
    return;
  }
  notesOf(session).push_back({kind, tableKey, storage, onCommit});
}

int qvsesDropTemporaryInstance(QVSession* session, const QVTempTableInfo& note) {
  if (note.storage == kNoStorage) return 1;
  QVExecuteContext* context = session->context;
  return qvexecDropTemporaryInstance(context, qviswSessionValue(context), note.storage);
}

int qvsesDropDeclaredTemporaryTable(QVSession* session, const QVTempTableInfo& note) {
  if (qvsesDropTemporaryInstance(session, note) != 1) return 0;
  return qvexecDropTableByKey(session->context, note.tableKey);
}

void qvsesEndTemporaryTables(QVSession* session) {
  if (!hasNotes(session)) return;
  std::vector<QVTempTableInfo>& notes = *session->temporaryTables;
  bool declared = false;
  for (const QVTempTableInfo& note : notes) declared = declared || note.kind == kDeclared;
  if (!declared) return;
  // The list may have committed already: the drop then opens the next
  // transaction, which the session's commit (or its end) finishes.
  QVTTransaction* transaction = qvacBeginTransaction(session->connection, session);
  if (!transaction) return;
  inTransaction(session, transaction, [&](QVExecuteContext*) {
    for (size_t i = notes.size(); i-- > 0;) {
      if (notes[i].kind != kDeclared) continue;
      // A failure leaves its exception in the context; the note goes
      // anyway, and the next start removes what stayed.
      (void)qvsesDropDeclaredTemporaryTable(session, notes[i]);
      notes.erase(notes.begin() + ptrdiff_t(i));
    }
    return 0;
  });
}

void qvsesRollbackCleanup(QVSession* session) {
  if (!hasNotes(session)) return;
  QVAgentConnection* connection = session->connection;
  QVTTransaction* reader = qvacCurrentTransaction(connection);
  if (!reader) return;
  std::vector<QVTempTableInfo>& notes = *session->temporaryTables;
  inTransaction(session, reader, [&](QVExecuteContext* context) {
    const int32_t sessionValue = qviswSessionValue(context);
    for (size_t i = notes.size(); i-- > 0;) {
      const QVTempTableInfo& note = notes[i];
      const bool kept = note.storage == kNoStorage
                            ? note.kind != kDeclared
                            : qvexecTemporaryInstanceExists(context, sessionValue, note.tableKey, note.storage);
      if (!kept) notes.erase(notes.begin() + ptrdiff_t(i));
    }
    return 0;
  });
}

int qvsesEndOfTransaction(QVSession* session) {
  QVTTransaction* transaction = session->connection ? session->connection->explicitTransaction : nullptr;
  if (!hasNotes(session) || !transaction) return 1;
  std::vector<QVTempTableInfo>& notes = *session->temporaryTables;
  return inTransaction(session, transaction, [&](QVExecuteContext* context) {
    int ok = 1;
    for (size_t i = notes.size(); i-- > 0;)
      if (notes[i].onCommit == kDeleteRows && notes[i].storage != kNoStorage &&
          qvexecClearTemporaryRows(context, notes[i].storage) != 1)
        ok = 0;
    return ok;
  });
}

void qvsesEndSessionTemporaryTables(QVSession* session) {
  if (!hasNotes(session)) {
    delete session->temporaryTables;
    session->temporaryTables = nullptr;
    return;
  }
  QVAgentConnection* connection = session->connection;
  const bool begun = !connection->explicitTransaction;
  QVTTransaction* transaction = qvacBeginTransaction(connection, nullptr);
  if (transaction) {
    std::vector<QVTempTableInfo>& notes = *session->temporaryTables;
    inTransaction(session, transaction, [&](QVExecuteContext*) {
      // Declared and created local tables first, then the global ones, each
      // from the last noted to the first.
      for (int32_t pass : {0, 1})
        for (size_t i = notes.size(); i-- > 0;)
          if ((notes[i].kind == kGlobal) == (pass == 1) && dropNote(session, notes[i]) != 1)
            ksLogMessage("The instance of temporary table %d could not be dropped at the session's end",
                         int(notes[i].tableKey));
      return 0;
    });
    // Committed here without the connection's commit, which would close the
    // fetches of every listed session: the connection's end destroys them
    // one by one while they are still listed.
    if (begun) {
      connection->explicitTransaction = nullptr;
      if (qvtCommitTransaction(transaction) != 0)
        ksLogMessage("The session's temporary tables could not be dropped: the next start removes them");
    }
  }
  qvsesSetBusy(session, 0);
  delete session->temporaryTables;
  session->temporaryTables = nullptr;
}

int qvsesDropLeftoverTemporaryTables(QVServer* server) {
  QVAgentConnection* connection = qvacNewInternalConnection(server, 0);
  if (!connection) return 0;
  int32_t error = 0;
  QVSession* session = qvsesCreateSystemSession(server, connection, "TEMPORARY_TABLES", &error);
  if (!session) {
    qvsrvLogLine(server, "Temporary tables left by earlier sessions cannot be read: error %d", int(error));
    qvacDestroyAgentConnection(connection, 0);
    return 0;
  }
  qvacAddSession(connection, session);
  QVTTransaction* transaction = qvacBeginTransaction(connection, session);
  int ok = transaction ? 1 : 0;
  if (transaction) {
    ok = inTransaction(session, transaction, [&](QVExecuteContext* context) {
      int done = 1;
      for (const QVTemporaryInstanceRow& row : qvexecTemporaryInstances(context))
        if (qvexecDropTemporaryInstance(context, row.sessionValue, row.storage) != 1) done = 0;
      // A declared table lives for one statement list: any one left is a
      // leftover, whether or not it had an instance.
      for (int32_t key : qvexecDeclaredTableKeys(context))
        if (qvexecDropTableByKey(context, key) != 1) done = 0;
      return done;
    });
    if (ok) {
      int32_t failure = 0;
      ok = qvacCommitTransaction(connection, &failure);
    } else {
      qvacRollbackTransaction(connection);
    }
  }
  if (!ok) qvsrvLogLine(server, "Temporary tables left by earlier sessions could not be removed");
  qvacDestroyAgentConnection(connection, 0);
  return ok;
}

void qvsesInstallTemporaryTableServices() {
  static const QVDefinitionExecServices kServices = [] {
    QVDefinitionExecServices s{};
    s.qvsesSetTempTableInfo = [](void* session, int32_t kind, int32_t tableKey, int32_t storage, int32_t onCommit) {
      qvsesSetTempTableInfo(static_cast<QVSession*>(session), kind, tableKey, storage, onCommit);
    };
    return s;
  }();
  qvexecSetDefinitionServices(&kServices);
  // A session's number never repeats in the process, where its address
  // may: a new session never finds an instance an ended one left behind.
  qviswSetSessionValueFunction([](const void* session) {
    return int32_t(0x80000000u | (static_cast<const QVSession*>(session)->logKey & 0x7FFFFFFFu));
  });
}
