// Ctrl-C typed at Quillterm under a pseudo-terminal while a long SELECT is
// printed: the terminal's line discipline raises SIGINT, the terminal sends
// exactly one urgent byte 1 (interrupts were enabled by the version query,
// whose reply is a property list), prints no row after the one in hand,
// closes the unfinished result and keeps its session.
#ifdef QV_QUILLTERM

#include <atomic>
#include <string>

#include "KSSocket.h"
#include "QVTermFakeServer.h"
#include "QuilltermTyped.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;

class TypedInterrupt : public qvtermtest::TypedSession {};

std::string rows(int first, int count) {
  Batch batch;
  for (int i = first; i < first + count; ++i) batch.add(Batch::value(Batch::integer(i, 4))).endRow();
  return batch.bytes();
}

TEST_F(TypedInterrupt, CtrlCStopsThePrintingAfterTheCurrentRow) {
  std::atomic<bool> enabled{false}, waiting{false}, cancelled{false};
  std::atomic<int> urgent{-2}, urgentAgain{-2};
  FakeServer server([&](Peer& peer) {
    kssSetInterruptHandler(peer.descriptor(), nullptr, nullptr);
    if (!peer.login()) return;
    for (int fetches = 0;;) {
      auto frame = peer.readAnsweringZones();
      if (!frame || *frame == "0") return;
      const std::string& f = *frame;
      if (f == "AEXTRACT DATABASE;") {
        peer.send("00000$stmt=EXTRACT$msg={ \"QV VERSION\" = \"3.6\"; \"NAME\" = \"demo\"; }");
      } else if (f == "z") {
        enabled = true;
        peer.send("00000");
      } else if (f == "ASELECT a FROM big;") {
        peer.send("00000$rows=-1$fhandle=1$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2))");
      } else if (f == "B1$200" && fetches++ == 0) {
        std::string batch = rows(1, 3);
        peer.send("00000$rows=3$bsize=" + std::to_string(batch.size()) + "$done=0");
        peer.sendBatch(batch);
      } else if (f == "B1$200") {
        // The terminal waits for this batch when Ctrl-C is typed.
        waiting = true;
        urgent = kssDispatchUrgent(peer.descriptor(), 10000);
        urgentAgain = kssDispatchUrgent(peer.descriptor(), 200);
        std::string batch = rows(100, 200);
        peer.send("00000$rows=200$bsize=" + std::to_string(batch.size()) + "$done=0");
        peer.sendBatch(batch);
      } else if (f == "C1") {
        cancelled = true;
        peer.send("00000$msg=CANCEL_FETCH OK");
      } else {
        peer.send("00000");
      }
    }
  });
  struct Stopper {
    TypedInterrupt* test;
    ~Stopper() { test->stop(); }
  } stopper{this};
  start();
  type("CONNECT TO " + std::to_string(server.port()) + " AS s;\r");
  expect("s#");
  type("SELECT a FROM big;\r");
  expect("A = 3");
  ASSERT_TRUE(qvtest::WaitUntil([&] { return waiting.load(); }));
  type("\x03");
  expect("A = 100");
  expect("s#");
  EXPECT_EQ(screen_.find("A = 101"), std::string::npos) << screen_;
  EXPECT_TRUE(enabled.load());
  EXPECT_EQ(urgent.load(), 1);
  EXPECT_EQ(urgentAgain.load(), -1) << "one urgent byte only";
  EXPECT_TRUE(cancelled.load());
  type("SHOW CONNECTIONS;\r");
  expect("> s ");
  expect("s#");
  EXPECT_EQ(finish(), 0) << screen_;
}

}  // namespace

#endif  // QV_QUILLTERM
