// A context for the text-generation tests: node builders for hand-made
// trees, the text the writers leave in the buffer, and the round trip
// through the parser (parse, write, parse again, write again).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "../language/ParserTestSupport.h"
#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "QVDecimal.h"
#include "QVGenerateSQL.h"

namespace qvtest {

class TextContext {
 public:
  TextContext() {
    QVExecuteContext* c = get();
    if (!c->il1Zone) c->il1Zone = il1AllocZone(0);
  }
  ~TextContext() { qvgsqlFree(get()); }

  QVExecuteContext* get() { return parser_.get(); }
  ParserContext& parser() { return parser_; }

  // The buffer's text without its closing NUL.
  std::string text() {
    QVExecuteContext* c = get();
    uint32_t n = c->sqlTextLength;
    if (n > 0 && c->sqlText[n - 1] == '\0') n--;
    return std::string(c->sqlText ? c->sqlText : "", n);
  }
  std::string value(const IL1Atom* node) {
    qvgsqlValueExpression(get(), node);
    return text();
  }
  std::string query(const IL1Atom* node) {
    qvgsqlQueryExpression(get(), node);
    return text();
  }

  // ---- builders
  IL1Atom* id(const char* name) { return il1MakeIdentifier(get(), nullptr, name); }
  IL1Atom* col(const char* name) { return il1Make2(get(), 170, nullptr, id(name)); }
  IL1Atom* table(const char* name) { return il1Make3(get(), 84, nullptr, nullptr, id(name)); }
  IL1Atom* number(const char* digits, int kind = 4, int32_t count = -1) {
    QVDecimal value;
    qvdecConvertFromString(&value, digits, nullptr);
    if (count < 0) {
      std::string text(digits[0] == '-' ? digits + 1 : digits);
      count = static_cast<int32_t>(std::min(text.size(), text.find_first_of(".Ee")));
    }
    return il1MakeValueLiteral(get(), kind, kind == 4 ? 8 : 6, count, &value);
  }
  IL1Atom* integer(int64_t v) { return number(std::to_string(v).c_str()); }
  IL1Atom* string(const char* text) { return il1Make2(get(), 8, 9, il1MakeString(get(), nullptr, text)); }
  IL1Atom* op(int kind, IL1Atom* left, IL1Atom* right) { return il1Make3(get(), kind, -1, left, right); }
  IL1Atom* unary(int kind, IL1Atom* operand) { return il1Make2(get(), kind, -1, operand); }
  IL1Atom* list(std::initializer_list<IL1Atom*> items) {
    IL1Atom* head = nullptr;
    IL1Atom* tail = nullptr;
    for (IL1Atom* item : items) {
      IL1Atom* cell = il1MakeList(get(), item);
      tail = tail ? il1SetNext(tail, cell) : (head = cell);
    }
    return head;
  }
  IL1Atom* from(const char* name) { return il1Make3(get(), 163, table(name), nullptr, nullptr); }
  // SELECT items FROM tables [WHERE where]; null items: *.
  IL1Atom* select(IL1Atom* items, IL1Atom* tables, IL1Atom* where = nullptr, int kind = 166) {
    IL1Atom* node = il1MakeN(get(), kind, 9);
    il1SetFirstSlot(node, 61);
    il1SetChild(node, 2, items);
    il1SetChild(node, 3, tables);
    il1SetChild(node, 4, where);
    return node;
  }
  IL1Atom* item(IL1Atom* expression, const char* alias = nullptr) {
    return il1Make2(get(), 169, expression, alias ? id(alias) : nullptr);
  }

  // The text of the statements read from text (which must read whole).
  std::string statements(const std::string& text) {
    auto parsed = parser_.parse(text);
    EXPECT_TRUE(parsed.errors.empty() && parsed.allRead) << text;
    qvgsqlReset(get());
    qvgsqlStatements(get(), parsed.node);
    return this->text();
  }

  // A stored statement keeps its text and its packed tree: the tree read
  // back from the block dumps as the parsed one and writes the same text.
  void expectPackedTreeWritesItsText(const std::string& text) {
    std::string first = statements(text);
    auto parsed = parser_.parse(first);
    ASSERT_TRUE(parsed.errors.empty()) << first;
    IL1Atom* back = il1UnpackTree(get(), il1PackTree(get(), il1ListItem(parsed.node)));
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(MaskedDump(back), MaskedDump(il1ListItem(parsed.node))) << text;
    qvgsqlReset(get());
    qvgsqlAppendStatement(get(), back);
    EXPECT_EQ(this->text(), first) << text;
  }

  // Parses text with production, writes the tree with write, and checks
  // that the text reads back as the same tree and writes the same text.
  // Returns the first text.
  std::string roundTrip(const std::string& input, const std::function<IL1Atom*(QVExecuteContext*)>& production,
                        const std::function<void(QVExecuteContext*, const IL1Atom*)>& write) {
    ParseResult first = parser_.parse(input, production);
    EXPECT_TRUE(first.errors.empty() && first.allRead) << input;
    qvgsqlReset(get());
    write(get(), first.node);
    std::string written = text();
    ParseResult second = parser_.parse(written, production);
    EXPECT_TRUE(second.errors.empty() && second.allRead) << input << " -> " << written;
    EXPECT_EQ(second.dump, first.dump) << input << " -> " << written;
    qvgsqlReset(get());
    write(get(), second.node);
    EXPECT_EQ(text(), written) << input;
    return written;
  }

 private:
  ParserContext parser_;
};

}  // namespace qvtest
