// A parsing context for the parser tests: a request is tokenized and read by
// a production; the result is the masked node dump (every address "@"), the
// error tuples and whether every token was read.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "QVParseReport.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "TokenTestSupport.h"

namespace qvtest {

struct ParseResult {
  IL1Atom* node = nullptr;
  std::vector<std::string> dump;
  std::vector<std::string> errors;
  bool allRead = false;
};

inline std::vector<std::string> MaskedDump(const IL1Atom* node) {
  std::vector<std::string> lines;
  std::string text = qvparseMaskedDump(node, 0);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// "(code, class, \"text\")" of an error tuple.
inline std::string Tuple(int code, const char* cls, const char* text = "") {
  return "(" + std::to_string(code) + ", " + cls + ", \"" + text + "\")";
}
inline std::string SY(int code, const char* text = "") { return Tuple(code, "SY", text); }
inline std::string SE(int code, const char* text = "") { return Tuple(code, "SE", text); }

// Session services for a case: the system user has key 1, the session's
// user the key given.
inline int32_t gSessionUserKey = 1;
class SessionUser {
 public:
  explicit SessionUser(int32_t userKey) {
    gSessionUserKey = userKey;
    QVParseSessionServices services{};
    services.qvsesUserKey = [](void*) { return gSessionUserKey; };
    services.qvsrvSystemUserKey = []() -> int32_t { return 1; };
    qvparseSetSessionServices(&services);
  }
  ~SessionUser() { qvparseSetSessionServices(nullptr); }
  SessionUser(const SessionUser&) = delete;
  SessionUser& operator=(const SessionUser&) = delete;
};

class ParserContext {
 public:
  explicit ParserContext(int32_t dialect = QVDIALECT_OWN) { context_->dialect = dialect; }
  ~ParserContext() {
    il1ReleaseZone(context_->il1Zone, nullptr);
    il2ReleaseZone(context_->il2Zone, nullptr);
  }

  QVExecuteContext* get() { return context_.get(); }

  // Tokenizes text, then runs production (null: the statement list). Without
  // dump the result has no node dump (it indents each level: a deep tree's
  // dump grows with the square of its depth).
  ParseResult parse(const std::string& text,
                    const std::function<IL1Atom*(QVExecuteContext*)>& production = nullptr, bool dump = true) {
    context_.tokenize(text);
    QVExecuteContext* c = context_.get();
    if (!c->il1Zone) c->il1Zone = il1AllocZone(0);
    c->nextPlaceholder = c->savedPlaceholder = 0;
    ParseResult result;
    result.node = production ? production(c) : qvparseStatements(c);
    if (dump) result.dump = MaskedDump(result.node);
    result.errors = context_.tuples();
    result.allRead = qvtpPeekToken(c) == QVTK_END_OF_TOKENS;
    return result;
  }

 private:
  TokenContext context_;
};

// The first item of a list, or null.
inline const IL1Atom* only(const IL1Atom* list) { return list ? il1ListItem(list) : nullptr; }

// The items of a list in order.
inline std::vector<const IL1Atom*> items(const IL1Atom* list) {
  std::vector<const IL1Atom*> out;
  for (; list; list = il1ListNext(list)) out.push_back(il1ListItem(list));
  return out;
}

// A statement text, the kind of the one statement it reads as (-1: none)
// and the error tuples it reports.
struct KindCase {
  const char* text;
  int kind;
  std::vector<std::string> errors;
};

inline void expectKinds(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    ParserContext parser;
    auto result = parser.parse(c.text);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    const IL1Atom* statement = only(result.node);
    EXPECT_EQ(statement ? il1Kind(statement) : -1, c.kind) << c.text;
  }
}

}  // namespace qvtest
