// An in-process database for statement-execution tests: a new database file
// in a temporary folder, a base execution context, and a request runner that
// parses the text and hands each statement to the checker and the dispatcher
// as a session does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSZone.h"
#include "QVCheckStatement.h"
#include "QVExecContext.h"
#include "QVExecConditions.h"
#include "QVExecuteStatement.h"
#include "QVArray.h"
#include "QVParseStatements.h"
#include "QVSessionErrors.h"
#include "QVTDatabase.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"
#include "QVTokenParser.h"

namespace qvexectest {

class Harness {
 public:
  Harness() {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem(dir_.file("Harness").c_str(), IOServerUserMagic, nullptr, 0, &message);
    EXPECT_NE(system, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    database = qvtNewDatabase(system, QVTAccessReadWrite);
    services_.qvsesAddErrorTuple = [](void* session, const char* tuple) {
      static_cast<Harness*>(session)->tuples.push_back(tuple);
    };
    qvsesSetServices(&services_);
    context = qvecCreateContext(this, 0);
    context->database = database;
  }
  ~Harness() {
    qvecDestroyContext(context);
    qvsesSetServices(nullptr);
    qvtReleaseDatabase(database);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs every statement of text until one fails; returns the number that
  // ran. The status and tuples tell why it stopped.
  int run(const std::string& text) {
    tuples.clear();
    qvecResetForStatement(context, 0);
    qvtpTokenize(context, text.c_str(), text.size());
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    IL1Atom* list = qvparseStatements(context);
    int ran = 0;
    if (context->errorCount || context->exceptionCount) return ran;
    for (IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
      releaseReferencedObjects();
      IL2Atom* compiled = qviswCheckStatement(context, il1ListItem(cell));
      if (!compiled || context->errorCount || context->exceptionCount) break;
      if (qvexecExecuteStatement(context, compiled) != 1) break;
      ran++;
    }
    return ran;
  }
  const char* status() const { return qvsesStatusCode(context); }

  QVTDatabase* database = nullptr;
  QVExecuteContext* context = nullptr;
  std::vector<std::string> tuples;

 private:
  void releaseReferencedObjects() {
    qvaRelease(context->referencedObjects);
    context->referencedObjects = nullptr;
  }
  qvtest::TempDir dir_;
  QVSessionServices services_{};
};

}  // namespace qvexectest
