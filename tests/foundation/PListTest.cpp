/*
 * Exercises property lists, which are trees of strings, arrays and dictionaries: writing them as
 * text, reading text back, looking up, copying and sorting. Most checks turn a tree into its text
 * with describe and compare that, while sameTree compares two trees node by node. A value added to
 * an array or dictionary belongs to it from then on, so tests release just the root; copies and
 * sorted copies are released separately from their source. Misuse that aborts, and output to
 * standard error, are observed in child processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include "KSZone.h"
#include "QVCPList.h"
#include "QVTestSupport.h"

namespace {

// The description is allocated text that the caller must free, so it is copied into a std::string
// first. A null description becomes "<null>".
std::string describe(const QVCPList* node) {
  char* text = qvcplDescription(node);
  std::string out = text ? text : "<null>";
  ksZoneFree(nullptr, text);
  return out;
}

// Structural equality: kinds, texts, keys and order.
bool sameTree(const QVCPList* a, const QVCPList* b) {
  // Null equals only null. This also covers dictionary entries without a value, since the
  // recursion passes their null on.
  if (!a || !b) return a == b;
  if (a->kind != b->kind || qvcplCount(a) != qvcplCount(b)) return false;
  // Strings have a count of 0, so the loop below would find any two of them equal; their text has
  // to decide here.
  if (qvcplIsString(a)) return strcmp(qvcplString(a), qvcplString(b)) == 0;
  for (int32_t i = 0; i < qvcplCount(a); i++) {
    // Keys are compared by position rather than looked up, because a dictionary may hold the same
    // key more than once.
    if (qvcplIsDictionary(a) && strcmp(qvcplKeyAtIndex(a, i), qvcplKeyAtIndex(b, i)) != 0) return false;
    if (!sameTree(qvcplValueAtIndex(a, i), qvcplValueAtIndex(b, i))) return false;
  }
  return true;
}

// An empty list gives an empty array. The caller owns the result until it adds it to another tree
// or releases it.
QVCPList* strings(std::initializer_list<const char*> texts) {
  QVCPList* array = qvcplNewArray();
  for (const char* t : texts) qvcplAddToArray(array, qvcplNewString(t));
  return array;
}

TEST(PropertyList, WrittenText) {
  struct Case {
    const char* what;
    QVCPList* tree;
    std::string text;
  };
  // Passing null as the dictionary creates one and returns it, so nested trees are built from the
  // inside out.
  QVCPList* nested = qvcplAddToDictionary(nullptr, "outer", qvcplAddToDictionary(nullptr, "in", strings({})));
  qvcplAddToDictionary(nested, "s", qvcplNewString(""));
  // An entry with a null value is written with nothing behind the equals sign, whereas an empty
  // string is written as "".
  const Case cases[] = {
      {"dictionary of an array", qvcplAddToDictionary(nullptr, "k", strings({"a", "b"})), R"({ "k" = ("a", "b"); })"},
      {"empty dictionary", qvcplSetValueForKey(nullptr, "x", nullptr), R"({ "x" = ; })"},
      {"empty array", qvcplNewArray(), "()"},
      {"string", qvcplNewString("plain text"), R"("plain text")"},
      {"nested", nested, R"({ "outer" = { "in" = (); }; "s" = ""; })"},
      {"escapes", qvcplAddToDictionary(nullptr, R"(a"b)", qvcplNewString(R"(c\d"; })")), R"({ "a\"b" = "c\\d\"; }"; })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.tree), c.text) << c.what;
    qvcplRelease(c.tree);
  }
  QVCPList* empty = qvcplParse("{ }");
  EXPECT_TRUE(qvcplIsDictionary(empty));
  EXPECT_EQ(qvcplCount(empty), 0);
  EXPECT_EQ(describe(empty), "{ }");
  qvcplRelease(empty);
  EXPECT_EQ(qvcplDescription(nullptr), nullptr);
}

TEST(PropertyList, ReadingLayouts) {
  struct Case {
    std::string text;
    std::string canonical;  // the tree read, written back
  };
  // What ends an unquoted text depends on its place. In {k=v;l = w} the equals sign ends the key,
  // but in k = a=b"c; the value keeps both the equals sign and the quote and runs to the
  // semicolon. A missing value is read as an empty string, not as null.
  const Case cases[] = {
      {R"({ "k" = ("a", "b"); })", R"({ "k" = ("a", "b"); })"},
      {R"({k=v;l = w})", R"({ "k" = "v"; "l" = "w"; })"},
      {R"({"k"="v";})", R"({ "k" = "v"; })"},
      {R"({ "k" =vw; })", R"({ "k" = "w"; })"},  // three characters passed after a blank
      {R"({ k = a=b"c; })", R"({ "k" = "a=b\"c"; })"},
      {"(a,b , c)", R"(("a", "b", "c"))"},
      {"(\"a\"x, \"\"y)", R"(("a", ""))"},  // one character after a closing quote is passed
      {R"("a\"b\\c\n")", R"("a\"b\\c\\n")"},  // only \" and \\ are escapes
      {"just words", R"("just")"},
      {"", R"("")"},
      {"  \t\n\xc3\xa9(\xa0\"x\"\xff)", R"(("x"))"},  // bytes 1-32 and 128-255 are whitespace
      {"{ \"k\" = (\"a\"", R"({ "k" = ("a"); })"},  // the end closes what is open
      {R"({ "k" = ; })", R"({ "k" = ""; })"},
      {"( ; ) ", R"((""))"},
      {"(}x)", R"(("", "x"))"},
      {"{ ) }", R"x({ ")" = ""; })x"},
      {R"({ "a=b" = c; })", R"({ "a=b" = "c"; })"},
  };
  for (const Case& c : cases) {
    QVCPList* tree = qvcplParse(c.text.c_str());
    EXPECT_EQ(describe(tree), c.canonical) << c.text;
    qvcplRelease(tree);
  }
  EXPECT_EQ(qvcplParse(nullptr), nullptr);
}

TEST(PropertyList, DeepNestingReadsWithoutRecursingForever) {
  std::string text(200000, '(');
  QVCPList* tree = qvcplParse(text.c_str());
  int depth = 0;
  // The loop follows first elements down. It ends below the innermost array, because an index out
  // of range gives null and null is not an array.
  for (const QVCPList* n = tree; qvcplIsArray(n); n = qvcplValueAtIndex(n, 0)) depth++;
  // Of the 200000 opening brackets only QVCPListMaxDepth become nested arrays, which bounds the
  // recursion.
  EXPECT_EQ(depth, QVCPListMaxDepth);
  qvcplRelease(tree);
}

// Random trees with texts full of the characters that carry structure.
class TreeMaker {
 public:
  // The seed fixes the sequence of random numbers, so a failing tree comes up again when the same
  // build is run again.
  explicit TreeMaker(unsigned seed) : random_(seed) {}

  std::string text() {
    static const char alphabet[] = "ab \"\\;=}{(),\n\t\x01\xe9\xff";
    std::string out;
    int length = pick(8);
    // The length is 0 to 7. The subtraction leaves out the terminating null of the alphabet, which
    // would cut the text short once it is passed on as a C string.
    for (int i = 0; i < length; i++) out += alphabet[pick(sizeof alphabet - 1)];
    return out;
  }

  // Kind 0 is a string, 1 an array and 2 a dictionary. Below depth 3 only strings are made, which
  // ends the recursion. An array gets 0 to 3 elements; a dictionary is created with its first
  // entry and so has 1 to 4. Null values are not produced, as they would be read back as empty
  // strings and fail the comparison.
  QVCPList* tree(int depth) {
    int kind = depth > 3 ? 0 : pick(3);
    if (kind == 0) return qvcplNewString(text().c_str());
    QVCPList* node = kind == 1 ? qvcplNewArray() : qvcplAddToDictionary(nullptr, text().c_str(), tree(depth + 1));
    for (int i = pick(4); i > 0; i--) {
      if (kind == 1) {
        qvcplAddToArray(node, tree(depth + 1));
      } else {
        qvcplAddToDictionary(node, text().c_str(), tree(depth + 1));
      }
    }
    return node;
  }

 private:
  // Gives 0 to n - 1; n must not be 0, since it is the divisor.
  int pick(size_t n) { return static_cast<int>(random_() % n); }
  std::mt19937 random_;
};

TEST(PropertyList, WrittenTreesReadBack) {
  TreeMaker maker(1234);
  for (int i = 0; i < 300; i++) {
    QVCPList* tree = maker.tree(0);
    std::string text = describe(tree);
    QVCPList* back = qvcplParse(text.c_str());
    ASSERT_TRUE(sameTree(tree, back)) << text << "\nread back as\n" << describe(back);
    // Writing the tree that was read must give the same text again, so the written form is stable.
    EXPECT_EQ(describe(back), text);
    QVCPList* copy = qvcplCopy(tree);
    EXPECT_TRUE(sameTree(tree, copy));
    qvcplRelease(copy);
    qvcplRelease(back);
    qvcplRelease(tree);
  }
}

TEST(PropertyList, BuildingAndLooking) {
  QVCPList* d = qvcplAddToDictionary(nullptr, "k", qvcplNewString("first"));
  // Adding does not replace: a key already present gets a second entry, and looking it up gives
  // the earlier one. The same dictionary is returned, so callers may ignore the result.
  EXPECT_EQ(qvcplAddToDictionary(d, "k", qvcplNewString("second")), d);
  EXPECT_EQ(qvcplCount(d), 2);
  EXPECT_STREQ(qvcplString(qvcplValueForKey(d, "k")), "first");
  EXPECT_EQ(qvcplValueForKey(d, "K"), nullptr);
  EXPECT_EQ(qvcplValueForKey(d, nullptr), nullptr);
  EXPECT_STREQ(qvcplKeyAtIndex(d, 1), "k");
  EXPECT_STREQ(qvcplString(qvcplValueAtIndex(d, 1)), "second");
  EXPECT_EQ(qvcplValueAtIndex(d, 2), nullptr);
  EXPECT_EQ(qvcplKeyAtIndex(d, -1), nullptr);

  // Replacing releases the old value (the sanitizer sees a leak otherwise).
  qvcplSetValueForKey(d, "k", strings({"x"}));
  // Setting replaces the value of the first "k" only and keeps its position; the later duplicate
  // stays.
  EXPECT_EQ(describe(d), R"({ "k" = ("x"); "k" = "second"; })");
  QVCPList* same = qvcplValueForKey(d, "k");
  qvcplSetValueForKey(d, "k", same);  // setting the value it already holds keeps it
  EXPECT_EQ(describe(d), R"({ "k" = ("x"); "k" = "second"; })");
  qvcplSetValueForKey(d, "new", qvcplNewString("v"));
  // A key that is not present yet is appended, which takes the count from 2 to 3.
  EXPECT_EQ(qvcplCount(d), 3);

  QVCPList* s = qvcplNewString("text");
  struct Query {
    const QVCPList* node;
    int isString, isArray, isDictionary, count;
  };
  QVCPList* a = qvcplAddToArray(nullptr, qvcplNewString("e"));
  for (Query q : {Query{s, 1, 0, 0, 0}, Query{a, 0, 1, 0, 1}, Query{d, 0, 0, 1, 3}, Query{nullptr, 0, 0, 0, 0}}) {
    EXPECT_EQ(qvcplIsString(q.node), q.isString);
    EXPECT_EQ(qvcplIsArray(q.node), q.isArray);
    EXPECT_EQ(qvcplIsDictionary(q.node), q.isDictionary);
    EXPECT_EQ(qvcplCount(q.node), q.count);
  }
  // Asking a node of the wrong kind gives null, while adding to one is fatal, as a later test
  // shows.
  EXPECT_EQ(qvcplString(a), nullptr);
  EXPECT_EQ(qvcplValueAtIndex(s, 0), nullptr);
  EXPECT_EQ(qvcplValueForKey(a, "e"), nullptr);
  EXPECT_STREQ(qvcplString(qvcplValueAtIndex(a, 0)), "e");
  EXPECT_EQ(qvcplCopy(nullptr), nullptr);
  qvcplRelease(a);
  qvcplRelease(s);
  qvcplRelease(d);
  qvcplRelease(nullptr);
}

TEST(PropertyList, SortedCopies) {
  struct Case {
    QVCPList* source;
    std::string sorted;
  };
  // Strings sort by byte value: the empty text first, then capitals before small letters.
  // Duplicates are kept. An array holding anything but strings keeps its order, and a single
  // string is simply copied.
  const Case cases[] = {
      {strings({"b", "a", "b"}), R"(("a", "b", "b"))"},
      {strings({"b"}), R"(("b"))"},
      {qvcplAddToArray(strings({"b", "a"}), strings({})), R"(("b", "a", ()))"},  // not all strings
      {qvcplNewString("z"), R"("z")"},
      {strings({"B", "a", "", "A"}), R"(("", "A", "B", "a"))"},
  };
  for (const Case& c : cases) {
    QVCPList* copy = qvcplSortedCopy(c.source);
    EXPECT_EQ(describe(copy), c.sorted);
    qvcplRelease(copy);
    qvcplRelease(c.source);
  }

  // Equal sort texts come out in reverse source order.
  QVCPList* rows = qvcplNewArray();
  const char* rowData[][2] = {{"2", "first"}, {"1", "only"}, {"2", "second"}};
  for (auto& row : rowData) {
    QVCPList* r = qvcplAddToDictionary(nullptr, "n", qvcplNewString(row[0]));
    qvcplAddToArray(rows, qvcplAddToDictionary(r, "id", qvcplNewString(row[1])));
  }
  qvcplAddToArray(rows, qvcplAddToDictionary(nullptr, "id", qvcplNewString("none")));  // no "n": sorts first
  QVCPList* byN = qvcplSortedCopyByKey(rows, "n");
  std::string order;
  for (int32_t i = 0; i < qvcplCount(byN); i++) order += qvcplString(qvcplValueForKey(qvcplValueAtIndex(byN, i), "id")) + std::string(" ");
  // The row without "n" leads, then comes "1", then the two rows with "2", of which the later
  // added one is first.
  EXPECT_EQ(order, "none only second first ");
  qvcplRelease(byN);
  // One element that is not a dictionary is enough for the copy to keep the source order
  // throughout.
  qvcplAddToArray(rows, qvcplNewString("not a dictionary"));
  QVCPList* plain = qvcplSortedCopyByKey(rows, "n");
  EXPECT_TRUE(sameTree(plain, rows));
  qvcplRelease(plain);
  qvcplRelease(rows);

  // A long array of few distinct texts (one that a copy inserting element
  // by element takes quadratic time over): each text's run in reverse.
  const int32_t length = 30000;
  QVCPList* many = qvcplNewArray();
  for (int32_t i = 0; i < length; i++) {
    // The sort text for i = 0, 1, 2 is "2", "1", "0" and then repeats, so each of the three texts
    // occurs 10000 times. The length must stay divisible by 3 for the calculation below.
    QVCPList* r = qvcplAddToDictionary(nullptr, "n", qvcplNewString(std::to_string(2 - i % 3).c_str()));
    qvcplAddToArray(many, qvcplAddToDictionary(r, "id", qvcplNewString(std::to_string(i).c_str())));
  }
  QVCPList* sorted = qvcplSortedCopyByKey(many, "n");
  ASSERT_EQ(qvcplCount(sorted), length);
  int32_t mismatches = 0;
  for (int32_t i = 0; i < length; i++) {
    // At position 0 run and within are 0, so the source is 3 * 9999 + 2 = 29999, the last row with
    // text "0". Position 10000 starts run 1 and gives 29998, the last row with text "1".
    int32_t run = i / (length / 3), within = i % (length / 3);
    int32_t source = 3 * (length / 3 - 1 - within) + (2 - run);  // text "run" sits at i % 3 == 2 - run
    QVCPList* entry = qvcplValueAtIndex(sorted, i);
    // Mismatches are counted rather than reported one by one, so a wrong order gives one failure
    // instead of thousands.
    mismatches += std::to_string(source) != qvcplString(qvcplValueForKey(entry, "id"));
  }
  EXPECT_EQ(mismatches, 0);
  qvcplRelease(sorted);
  qvcplRelease(many);
}

TEST(PropertyList, AddingToTheWrongKindIsFatal) {
  struct Case {
    std::function<void()> body;
    const char* message;
  };
  const Case cases[] = {
      {[] { qvcplAddToArray(qvcplNewString("s"), nullptr); }, "Bug check: qvcplAddToArray: Not an array"},
      {[] { qvcplAddToDictionary(qvcplNewArray(), "k", nullptr); }, "Bug check: qvcplAddToDictionary: Not a dictionary"},
      {[] { qvcplSetValueForKey(qvcplNewString("s"), "k", nullptr); }, "Bug check: qvcplSetValueForKey: Not a dictionary"},
  };
  for (const Case& c : cases) {
    // The call ends its process with SIGABRT, so each case needs its own child.
    qvtest::ChildResult result = qvtest::RunInChild(c.body);
    EXPECT_TRUE(result.killedBy(SIGABRT)) << c.message;
    auto lines = result.errLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    // The message must reach to the end of the line; text in front of it is allowed.
    EXPECT_EQ(lines[0].size() - lines[0].find(c.message), strlen(c.message)) << lines[0];
  }
}

TEST(PropertyList, DumpWritesTheTextAndALineFeed) {
  qvtest::ChildResult result = qvtest::RunInChild([] {
    QVCPList* tree = qvcplAddToDictionary(nullptr, "k", qvcplNewString("v"));
    qvcplDump(tree);
    qvcplRelease(tree);
  });
  EXPECT_TRUE(result.exitedWith(0));
  // Comparing the whole output also shows that exactly one line feed follows the text.
  EXPECT_EQ(result.err, "{ \"k\" = \"v\"; }\n");
}

}  // namespace
