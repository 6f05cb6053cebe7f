// Random constant expressions: the value of the tree and the value of its
// text, read back by a small reader with the grammar's precedence (OR below
// AND below NOT below comparisons below + - below * / % below the sign)
// over the real lexer's tokens, must agree. A lost grouping, a minus that
// opens a comment or a dropped operand changes the value.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "QVCommonAlloc.h"
#include "QVTokenParser.h"
#include "QVTokens.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Stands for any result that int64_t cannot give, division by zero included. The test skips a tree
// that throws it, but counts it as a failure when only the text does.
struct Overflow {};

void check(bool overflowed) {
  if (overflowed) throw Overflow{};
}

// The tree evaluator and Reader both calculate through here, so a difference in value can only
// come from the text. Kinds 39 to 42 are + - * /, and every other kind is taken as remainder.
int64_t arithmetic(int kind, int64_t a, int64_t b) {
  int64_t r = 0;
  switch (kind) {
    case 39: check(__builtin_add_overflow(a, b, &r)); return r;
    case 40: check(__builtin_sub_overflow(a, b, &r)); return r;
    case 41: check(__builtin_mul_overflow(a, b, &r)); return r;
    // The smallest int64_t divided by -1 does not fit the type and is undefined in C++, for the
    // remainder as well, so it is caught before dividing.
    case 42: if (b == 0 || (a == INT64_MIN && b == -1)) throw Overflow{}; return a / b;
    default: if (b == 0 || (a == INT64_MIN && b == -1)) throw Overflow{}; return a % b;
  }
}

int64_t compare(int kind, int64_t a, int64_t b) {
  switch (kind) {
    case 47: return a < b;
    case 48: return a > b;
    case 49: return a <= b;
    case 50: return a >= b;
    case 51: return a == b;
    default: return a != b;
  }
}

// Builds random trees that shrink by depth, so recursion ends in literals or truth values. The
// seed fixes the random sequence, so a seed printed on failure brings its tree back in the same
// build.
class Generator {
 public:
  Generator(TextContext& t, uint32_t seed) : t_(t), random_(seed) {}

  IL1Atom* number(int depth) {
    int choice = depth <= 0 ? 0 : pick(8);
    QVExecuteContext* c = t_.get();
    switch (choice) {
      case 0:
      case 1: {
        // Values run from -15 to 29. Negative literals matter as right operands: 5 minus -3 must
        // not be written with two adjoining minus signs.
        int64_t v = pick(30) - (pick(4) == 0 ? 15 : 0);  // now and then a negative literal
        return t_.integer(v);
      }
      case 2: return t_.unary(126, number(depth - 1));
      default: {
        // Addition is listed twice, so it comes up in two of six picks.
        static const int kKinds[] = {39, 40, 41, 42, 302, 39};
        return t_.op(kKinds[pick(6)], number(depth - 1), number(depth - 1));
      }
    }
    (void)c;
  }

  IL1Atom* condition(int depth) {
    int choice = depth <= 0 ? pick(2) : pick(7);
    QVExecuteContext* c = t_.get();
    switch (choice) {
      case 0: return il1Make2(c, 6, 1, pick(2));
      case 1:
      case 2: {
        // Comparisons as the parser builds them: operands in one-item lists;
        // now and then a condition compared with a condition.
        int kind = 47 + pick(6);
        // The depth check keeps conditions from nesting below zero. The other branch may pass
        // depth on unchanged, because number lowers it itself.
        if (depth > 0 && pick(4) == 0) {
          return t_.op(kind, t_.list({condition(depth - 1)}), t_.list({condition(depth - 1)}));
        }
        return t_.op(kind, t_.list({number(depth)}), t_.list({number(depth)}));
      }
      case 3: return t_.unary(45, condition(depth - 1));
      case 4: return t_.op(43, condition(depth - 1), condition(depth - 1));
      case 5: return t_.op(44, condition(depth - 1), condition(depth - 1));
      default:
        // Three conditions in one node, which evaluate joins as OR; under an AND or NOT the text
        // has to keep them grouped.
        return il1Make2(c, 287, 1, t_.list({condition(depth - 1), condition(depth - 1), condition(depth - 1)}));
    }
  }

 private:
  // Needs n above zero. The remainder is taken unsigned, so the result lies in 0 to n - 1.
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  TextContext& t_;
  std::mt19937 random_;
};

int64_t evaluate(const IL1Atom* node) {
  int kind = il1Kind(node);
  switch (kind) {
    case 4: {
      // The decimal lies inside the node at slot 3, while the string is a separate allocation that
      // must be released with QVCommonFree.
      char* text = qvdecConvertToString(reinterpret_cast<const QVDecimal*>(il1SlotAddress(node, 3)));
      int64_t v = std::stoll(text);
      QVCommonFree(text);
      return v;
    }
    case 6: return il1SlotValue(node, 2);
    // Negation is 0 - x, so the smallest int64_t is reported as overflow here and in signed_
    // alike.
    case 126: return arithmetic(40, 0, evaluate(il1Child(node, 2)));
    case 45: return !evaluate(il1Child(node, 2));
    case 43:
    case 44: {
      // Both operands, as the reader evaluates them: a division by zero on
      // either side counts whatever the other gives.
      int64_t a = evaluate(il1Child(node, 2));
      int64_t b = evaluate(il1Child(node, 3));
      return kind == 43 ? a && b : a || b;
    }
    case 179: return evaluate(il1ListItem(node));
    case 287: {
      int64_t any = 0;
      // Uses |= to visit every item even after a true one, since Reader also evaluates all
      // operands and an overflow in any of them must count.
      for (const IL1Atom* cell = il1Child(node, 2); cell; cell = il1ListNext(cell)) any |= evaluate(il1ListItem(cell));
      return any;
    }
    default:
      if (kind >= 47 && kind <= 52) return compare(kind, evaluate(il1Child(node, 2)), evaluate(il1Child(node, 3)));
      // Any kind without a case above lands here and may end up as a remainder, so a new kind in
      // Generator needs its own case.
      return arithmetic(kind, evaluate(il1Child(node, 2)), evaluate(il1Child(node, 3)));
  }
}

// Reads and evaluates the tokens of a context.
class Reader {
 public:
  explicit Reader(QVExecuteContext* context)
      : c_(context),
        and_(qvtkLookupKeyword("AND", 3)),
        or_(qvtkLookupKeyword("OR", 2)),
        not_(qvtkLookupKeyword("NOT", 3)),
        true_(qvtkLookupKeyword("TRUE", 4)),
        false_(qvtkLookupKeyword("FALSE", 5)) {}

  // Complete is false when tokens are left over: for 1 + 2 ) the value is 3, but the parenthesis
  // remains.
  int64_t all(bool* complete) {
    int64_t v = disjunction();
    *complete = qvtpPeekToken(c_) == QVTK_END_OF_TOKENS;
    return v;
  }

 private:
  bool accept(uint16_t token) { return qvtpAcceptToken(c_, token) != 0; }

  int64_t disjunction() {
    int64_t v = conjunction();
    while (accept(or_)) {
      // The operand is read before it is combined. Calling conjunction inside v || ... would skip
      // it when v is true and leave its tokens unread; conjunction does the same for AND.
      int64_t w = conjunction();
      v = v || w;
    }
    return v;
  }
  int64_t conjunction() {
    int64_t v = negation();
    while (accept(and_)) {
      int64_t w = negation();
      v = v && w;
    }
    return v;
  }
  // NOT covers a whole comparison: NOT 1 = 2 is NOT (1 = 2), which gives 1, while (NOT 1) = 2
  // would give 0.
  int64_t negation() { return accept(not_) ? !negation() : comparison(); }
  int64_t comparison() {
    int64_t v = additive();
    static const struct {
      uint16_t token;
      int kind;
    } kOperators[] = {{QVTK_LESS, 47},          {QVTK_GREATER, 48}, {QVTK_LESS_EQUALS, 49},
                      {QVTK_GREATER_EQUALS, 50}, {QVTK_EQUALS, 51},  {QVTK_NOT_EQUALS, 52}};
    for (const auto& o : kOperators) {
      // The right operand is a whole factor: a = b = c is a = (b = c).
      if (accept(o.token)) return compare(o.kind, v, negation());
    }
    return v;
  }
  // The loop groups from the left: 10 - 4 - 3 is 3, so a tree for 10 - (4 - 3) that lost its
  // parentheses shows up as 3 instead of 9.
  int64_t additive() {
    int64_t v = multiplicative();
    for (;;) {
      if (accept(QVTK_PLUS)) {
        v = arithmetic(39, v, multiplicative());
      } else if (accept(QVTK_MINUS)) {
        v = arithmetic(40, v, multiplicative());
      } else {
        return v;
      }
    }
  }
  int64_t multiplicative() {
    int64_t v = signed_();
    for (;;) {
      if (accept(QVTK_ASTERISK)) {
        v = arithmetic(41, v, signed_());
      } else if (accept(QVTK_SOLIDUS)) {
        v = arithmetic(42, v, signed_());
      } else if (accept(QVTK_PERCENT)) {
        v = arithmetic(302, v, signed_());
      } else {
        return v;
      }
    }
  }
  // Calls itself to take several signs in a row, and binds tighter than * / %.
  int64_t signed_() {
    if (accept(QVTK_MINUS)) return arithmetic(40, 0, signed_());
    return primary();
  }
  int64_t primary() {
    if (accept(QVTK_UNSIGNED)) return std::stoll(qvtpTokenText(c_));
    if (accept(true_)) return 1;
    if (accept(false_)) return 0;
    if (accept(QVTK_LEFT_PAREN)) {
      int64_t v = disjunction();
      if (!accept(QVTK_RIGHT_PAREN)) ADD_FAILURE() << "\")\" expected";
      return v;
    }
    ADD_FAILURE() << "unexpected token " << qvtpPeekToken(c_);
    // Steps over the unexpected token so that reading can move on after the failure is recorded.
    qvtpNextToken(c_);
    return 0;
  }

  QVExecuteContext* c_;
  uint16_t and_, or_, not_, true_, false_;
};

TEST(ConstantRoundTrip, TreeAndTextAgreeOnRandomExpressions) {
  int compared = 0;
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    TextContext t;
    Generator generate(t, seed);
    // Odd seeds give numbers and even seeds conditions, so both halves of the grammar get equal
    // shares.
    IL1Atom* node = seed % 2 ? generate.number(4) : generate.condition(3);
    int64_t expected;
    try {
      expected = evaluate(node);
    } catch (Overflow&) {
      // A tree without a value has nothing to compare, so it is dropped before any text is
      // written.
      continue;
    }
    std::string text = t.value(node);
    // The callback returns at once without taking a token, which leaves the whole text for Reader
    // to consume from the same context.
    t.parser().parse(text, [](QVExecuteContext*) -> IL1Atom* { return nullptr; });
    Reader reader(t.get());
    bool complete = false;
    int64_t actual;
    try {
      actual = reader.all(&complete);
    } catch (Overflow&) {
      ADD_FAILURE() << "overflow reading " << text;
      continue;
    }
    EXPECT_TRUE(complete) << text;
    ASSERT_EQ(actual, expected) << "seed " << seed << ": " << text;
    compared++;
  }
  // Guards against a run that passes because nearly every tree overflowed and was skipped.
  EXPECT_GT(compared, 1000);
}

}  // namespace
