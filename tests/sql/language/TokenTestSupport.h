// A bare execution context with a fake session for the token parser tests:
// the session's error list is a vector of tuples.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace qvtest {

struct Token {
  uint16_t number;
  std::string text;  // "<null>" for a token without text
  bool operator==(const Token&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Token& t) {
  return out << "{" << t.number << ", \"" << t.text << "\"}";
}

struct FakeSession {
  std::vector<std::string> tuples;
  std::vector<std::string> sqlLog;
};

class TokenContext {
 public:
  TokenContext() {
    context_.session = &session_;
    services_.qvsesAddErrorTuple = [](void* session, const char* tuple) {
      static_cast<FakeSession*>(session)->tuples.push_back(tuple);
    };
    services_.qvsesWriteSQLLogCondition = [](void* session, const char* tuple) {
      static_cast<FakeSession*>(session)->sqlLog.push_back(tuple);
    };
    previous_ = qvsesServices();
    qvsesSetServices(&services_);
  }
  ~TokenContext() {
    qvtpRelease(context_.tokenParser);
    qvsesSetServices(previous_);
  }
  TokenContext(const TokenContext&) = delete;
  TokenContext& operator=(const TokenContext&) = delete;

  QVExecuteContext* operator->() { return &context_; }
  QVExecuteContext* get() { return &context_; }
  QVTokenParser* parser() { return context_.tokenParser; }
  std::vector<std::string>& tuples() { return session_.tuples; }

  // Tokenizes text as a new request: the counts and the error list restart.
  std::vector<Token> tokenize(const std::string& text) {
    session_.tuples.clear();
    context_.errorCount = context_.exceptionCount = 0;
    qvtpTokenize(&context_, text.c_str(), text.size());
    std::vector<Token> tokens;
    QVTokenParser* p = context_.tokenParser;
    for (int32_t i = 0; i < p->tokenCount; i++)
      tokens.push_back({p->tokens[i], p->texts[i] ? std::string(p->texts[i]) : std::string("<null>")});
    return tokens;
  }

 private:
  QVExecuteContext context_{};
  FakeSession session_;
  QVSessionServices services_{};
  const QVSessionServices* previous_ = nullptr;
};

// The tokens of a request, the two end tokens left out.
inline std::vector<Token> Body(std::vector<Token> tokens) {
  if (tokens.size() >= 2) tokens.resize(tokens.size() - 2);
  return tokens;
}

constexpr const char* kNull = "<null>";

}  // namespace qvtest
