// The client library tests' fake database server, shared with the
// terminal's tests, and a scripted server on top of it that answers the
// frames of a terminal session: login, session, time zone, SET COMMIT,
// fetches of queued batches, cancels, large-object uploads and goodbye.
// Any other frame gets the answer queued for its text, or "00000"; an
// answer "...$msg=*$bsize=<n>" then reads n raw bytes and answers with the
// reply queued for "<frame>#after".
#pragma once

#include <deque>
#include <map>
#include <string>

#include "../Client/QVCAccess/FakeServer.h"

namespace qvtermtest {

struct Answers {
  std::map<std::string, std::string> replies;               // frame -> reply
  std::map<std::string, std::deque<std::string>> batches;   // fetch handle -> batches to send
  std::string loginPassword;                                // the "S" frame's expected text
  bool dropOn = false;                                      // close the socket on dropFrame
  std::string dropFrame;
};

inline void serveTerminal(qvctest::FakeServer& server, qvctest::Peer& peer, const Answers& answers) {
  if (!peer.login(answers.loginPassword)) return;
  std::map<std::string, std::deque<std::string>> batches = answers.batches;
  for (;;) {
    auto frame = peer.readAnsweringZones();
    if (!frame || *frame == "0") return;
    server.log(*frame);
    const std::string& f = *frame;
    if (answers.dropOn && f == answers.dropFrame) return;
    if (f[0] == 'B') {
      std::string handle = f.substr(1, f.find('$') - 1);
      auto& queue = batches[handle];
      if (queue.empty()) {
        peer.send("00000$rows=0$bsize=0$done=1");
        continue;
      }
      std::string batch = queue.front();
      queue.pop_front();
      peer.send("00000$rows=1$bsize=" + std::to_string(batch.size()) + "$done=0");
      peer.sendBatch(batch);
    } else if (f[0] == 'H' || f[0] == 'I' || f[0] == 'G') {
      auto bytes = peer.readRaw(size_t(std::stoul(f.substr(1))));
      if (!bytes) return;
      server.log(*bytes);
      static int counter = 0;
      char digits[25];
      snprintf(digits, sizeof digits, "%016x%08zx", ++counter, bytes->size());
      peer.send(std::string("00000$bhandle=") + digits);
    } else {
      auto found = answers.replies.find(f);
      std::string reply = found != answers.replies.end() ? found->second : "00000";
      peer.send(reply);
      // An upload request: the bytes come raw, then the statement's reply.
      size_t size = reply.find("$bsize=");
      if (reply.find("$msg=*") != std::string::npos && size != std::string::npos) {
        auto bytes = peer.readRaw(size_t(std::stoul(reply.substr(size + 7))));
        if (!bytes) return;
        server.log(*bytes);
        auto after = answers.replies.find(f + "#after");
        peer.send(after != answers.replies.end() ? after->second : "00000");
      }
    }
  }
}

}  // namespace qvtermtest
