// The client library tests' fake database server, shared with the
// terminal's tests, and a scripted server on top of it that answers the
// frames of a terminal session: login, session, time zone, SET COMMIT,
// fetches of queued batches, cancels, large-object uploads and goodbye.
// Any other frame gets the answer queued for its text, or "00000"; an
// answer "...$msg=*$bsize=<n>" then reads n raw bytes and answers with the
// reply queued for "<frame>#after".
//
// Fetches answer as the server does: "00000$rows=<r>$bsize=<b>$done=<d>"
// with the batch's own row count and size, done=1 with the last queued
// batch (or at once, "rows=0$bsize=4", for a result without any); a
// finished or cancelled handle is unknown afterwards ("00005$msg=No such
// FETCH_HANDLE") until a reply with "$fhandle=" opens it again with its
// queued batches. A queued entry that begins with a status ("00...") is
// sent as the reply of a refused fetch, which closes the result.
#pragma once

#include <deque>
#include <map>
#include <set>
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
  std::set<std::string> finished;
  int uploads = 0;  // handles count the connection's uploads
  for (;;) {
    auto frame = peer.readAnsweringZones();
    if (!frame || *frame == "0") return;
    server.log(*frame);
    const std::string& f = *frame;
    if (answers.dropOn && f == answers.dropFrame) return;
    if (f[0] == 'B' || f[0] == 'C') {
      std::string handle = f.substr(1, f.find('$') - 1);
      if (finished.count(handle)) {
        peer.send("00005$msg=No such FETCH_HANDLE");
        continue;
      }
      auto& queue = batches[handle];
      if (f[0] == 'C') {
        finished.insert(handle);
        peer.send("00000$msg=CANCEL_FETCH OK");
        continue;
      }
      if (queue.empty()) {
        finished.insert(handle);
        peer.send("00000$rows=0$bsize=4$done=1");
        continue;
      }
      std::string batch = queue.front();
      queue.pop_front();
      if (batch.rfind("00", 0) == 0) {
        finished.insert(handle);
        peer.send(batch);
        continue;
      }
      const bool done = queue.empty();
      if (done) finished.insert(handle);
      const uint32_t rows = uint32_t(uint8_t(batch[0])) << 24 | uint32_t(uint8_t(batch[1])) << 16 |
                            uint32_t(uint8_t(batch[2])) << 8 | uint8_t(batch[3]);
      peer.send("00000$rows=" + std::to_string(rows) + "$bsize=" + std::to_string(batch.size()) +
                "$done=" + (done ? "1" : "0"));
      if (rows > 0) peer.sendBatch(batch);
    } else if (f[0] == 'H' || f[0] == 'I' || f[0] == 'G') {
      auto bytes = peer.readRaw(size_t(std::stoul(f.substr(1))));
      if (!bytes) return;
      server.log(*bytes);

      char digits[25];
      snprintf(digits, sizeof digits, "%016x%08zx", ++uploads, bytes->size());
      peer.send(std::string("00000$bhandle=") + digits);
    } else {
      auto found = answers.replies.find(f);
      std::string reply = found != answers.replies.end() ? found->second : "00000";
      // A result set opens its handle (again) with its queued batches.
      size_t at = reply.find("$fhandle=");
      if (at != std::string::npos) {
        std::string handle = reply.substr(at + 9, reply.find('$', at + 9) - (at + 9));
        finished.erase(handle);
        auto queued = answers.batches.find(handle);
        batches[handle] = queued != answers.batches.end() ? queued->second : std::deque<std::string>();
      }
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
