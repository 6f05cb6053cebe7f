// Random queries against PostgreSQL 15 and SQLite: seeded random tables of
// up to 200 rows with NULLs and many duplicates, and random queries over
// them with joins (inner, LEFT, RIGHT, FULL, of two or three tables;
// further conditions in ON, subqueries too, as well as in WHERE; NATURAL
// and USING joins, joins nested in parentheses, CROSS JOIN), WHERE
// (also comparing two columns, an integer with a NUMERIC too, lists of
// columns and rows), DISTINCT, GROUP BY with every set function
// (over columns and expressions) and HAVING (counts, and set functions
// over grouping columns; two joined by AND or OR, NOT), grouped
// queries in FROM (also on the NULL-extended side of an outer join, two
// joined, and set operations and DISTINCT queries in FROM), UNION, EXCEPT and INTERSECT with and without ALL, ORDER
// BY, and expressions (arithmetic over integers and NUMERIC, integer
// division, %, ABS, both CASE forms, COALESCE, NULLIF, CHAR_LENGTH,
// POSITION, SUBSTRING, TRIM, concatenation, IN lists with NULLs, NOT,
// subqueries of every kind, correlated or not, also grouped, over set
// operations, of two columns and as BETWEEN's bounds) in select lists and WHERE
// clauses. Conditions now and then take rarer forms: bounds of another type
// or out of the column's range, NOT BETWEEN, NOT LIKE and patterns with _,
// text ranges. Also: tables of mostly NULLs and a few negative numbers;
// join conditions other than one equality (OR, bands, COALESCE, an
// expression, a test of the preserved side alone); MIN, MAX and AVG over
// DISTINCT and set functions over a CASE without ELSE; HAVING over
// expressions of set functions and with subqueries; a correlated subquery
// per group; a predicate's truth as a CASE value, IS [NOT] TRUE, FALSE and
// UNKNOWN, SIGN; set operations over VALUES, DISTINCT operands, NULL and
// NUMERIC columns, and one in parentheses; named select items that ORDER BY
// names, and TOP n; CORRESPONDING [BY] (the peers get the common columns);
// UNIQUE (the peers get NOT EXISTS over the values that occur twice). Each query runs on our database, on PostgreSQL and, when it
// has the construct, on SQLite; rows are compared in order when the ORDER
// BY covers every output column, else as multisets.
//
// The seed is drawn at random and printed with every failure; QV_SEED
// repeats a run, QV_QUERIES sets the number of queries, QV_SLOW=seconds
// prints the queries that took longer here and QV_INDEXES=1 gives our
// tables indexes, through which the same queries are then read. QV_SCALE=n
// makes the tables n times larger, their integers n times more spread.
//
// What the generator does not make, and why (the known differences):
// - GROUP BY or HAVING over a column that is not selected, qualified names
//   in HAVING, and two grouping columns of one name (x.C, y.C): HAVING and
//   GROUP BY name select-list columns, by name only (the peers are given
//   HAVING's columns qualified).
// - ORDER BY a column that is not selected: sort keys are result columns.
// - % over SUM or COUNT(*): they are DECIMAL here, and % takes integers.
// - INTERSECT mixed with UNION or EXCEPT in one chain: SQLite reads them
//   left to right, PostgreSQL binds INTERSECT first.
// - A set operation whose operands name a column differently: the result
//   column is named "_" and the left name here (the peers take the left
//   name), so a derived table over one names its columns alike.
// - SUBSTRING from a start below 1: positions are unsigned numbers here (a
//   negative start fails with 230 when a length is given, and gives ''
//   without one), and a start of 0 counts from the first character.
// - TOP n in a subquery, and GROUP BY in a subquery over a column it does
//   not select (as above).
// The text forms differ where the peers print otherwise, so the peers are
// given what prints alike: PostgreSQL's NULL order is made explicit (NULLs
// sort first ascending here), and AVG is rounded to the scale of its type
// (here AVG keeps the argument's scale, rounded half up). SQLite is not
// asked queries with EXCEPT ALL or INTERSECT ALL (it lacks them), with AVG,
// with SUM over NUMERIC (it adds binary floating-point numbers), or with
// SELECT * over a NATURAL or USING join (it keeps each table's column
// order, the common columns not first).
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "ConformancePeers.h"

namespace qvquerytest {
namespace {

enum class Type { Int, Text, Number };

struct Column {
  const char* name;
  Type type;
};

struct TableShape {
  const char* name;
  const char* columns;
  std::vector<Column> shape;
};

const TableShape kShapes[] = {
    {"R1", "(A INT, B INT, C VARCHAR(8), N NUMERIC(8,2))",
     {{"A", Type::Int}, {"B", Type::Int}, {"C", Type::Text}, {"N", Type::Number}}},
    {"R2", "(A INT, D INT, E VARCHAR(8))", {{"A", Type::Int}, {"D", Type::Int}, {"E", Type::Text}}},
    {"R3", "(D INT, F INT)", {{"D", Type::Int}, {"F", Type::Int}}},
};
// The join conditions between the tables, by their indexes.
const char* const kJoinColumn[3][3] = {{"A", "A", nullptr}, {"A", "D", "D"}, {nullptr, "D", "D"}};
const char* const kTexts[] = {"ash", "birch", "cedar", "elm", "fir", "oak"};

// One query in the three dialects; sqlite empty when SQLite lacks what it
// uses.
struct Generated {
  std::string ours, postgres, sqlite;
  bool ordered = false;
};

class Generator {
 public:
  // scale multiplies the tables' rows and their integers' ranges (so joins
  // stay as selective): larger sorts, groups and batches.
  Generator(uint32_t seed, int scale) : random_(seed), scale_(scale) {}

  std::vector<Table> tables() {
    std::vector<Table> made;
    for (const TableShape& s : kShapes) {
      Table t{s.name, s.columns, {}, {}};
      for (const Column& c : s.shape)
        t.types.push_back(c.type == Type::Int ? ColumnType{QVTypeInteger}
                          : c.type == Type::Text ? ColumnType{QVTypeVarchar}
                                                 : ColumnType{QVTypeNumeric, 2});
      const int rows = chance(8) ? pick(4) : pick(201 * scale_);
      // Now and then a table of mostly NULLs, where three-valued logic,
      // empty groups and NULL keys decide most results.
      nullPercent_ = chance(20) ? 40 + pick(40) : 12;
      for (int r = 0; r < rows; r++) {
        Row row;
        for (const Column& c : s.shape) row.push_back(value(c));
        t.rows.push_back(row);
      }
      made.push_back(t);
    }
    return made;
  }

  // A query, with the forms the peers lack given to them as their
  // equivalents.
  Generated query() {
    peerForms_.clear();
    Generated g = anyQuery();
    for (const auto& [ours, theirs] : peerForms_)
      for (std::string* text : {&g.postgres, &g.sqlite})
        for (size_t at; (at = text->find(ours)) != std::string::npos;) text->replace(at, ours.size(), theirs);
    return g;
  }

 private:
  Generated anyQuery() {
    switch (pick(14)) {
      case 0:
      case 1:
      case 2: return plain();
      case 13: return chance(30) ? indexOrder() : joinForms();
      case 3:
      case 4:
      case 5: return grouped(true);
      case 6: return grouped(false);
      case 7:
      case 8: return expressions();
      case 9: return chance(50) ? derived() : nested();
      default: return chance(12) ? corresponding() : setOperation();
    }
  }

  // A table of the FROM clause under its alias.
  struct Source {
    int table;
    std::string alias;
  };
  struct Item {
    std::string ours, postgres;
    Type type;
  };

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  V value(const Column& c) {
    if (chance(nullPercent_)) return V();
    switch (c.type) {
      case Type::Int: return V(chance(4) ? -1 - pick(3) : pick((c.name[0] == 'A' ? 12 : 25) * scale_));
      case Type::Text: {
        // Now and then an empty text, a trailing blank (which counts: NO
        // PAD), a capital and a prefix of another value.
        static const char* const kOdd[] = {"", "ash ", "Oak", "b", "fi"};
        return V(chance(6) ? kOdd[pick(5)] : kTexts[pick(6)]);
      }
      case Type::Number: {
        const std::string number = std::to_string(pick(30)) + "." + std::to_string(10 + pick(90));
        return V(number.c_str());
      }
    }
    return V();
  }

  std::string column(const Source& s, int c) { return s.alias + "." + kShapes[s.table].shape[size_t(c)].name; }
  Type typeOf(const Source& s, int c) { return kShapes[s.table].shape[size_t(c)].type; }
  int width(const Source& s) { return int(kShapes[s.table].shape.size()); }

  // FROM over one to three tables; the sources in scope.
  std::string from(std::vector<Source>* sources, bool allowOuter) {
    const int first = pick(3);
    sources->push_back({first, "x"});
    std::string text = std::string(kShapes[first].name) + " x";
    if (chance(35)) return text;
    int second = pick(3);
    while (!kJoinColumn[first][second]) second = pick(3);
    sources->push_back({second, "y"});
    std::string on = "x." + std::string(kJoinColumn[first][second]) + " = y." +
                     (first == 0 && second == 1 ? "A" : kJoinColumn[first][second]);
    static const char* const kJoins[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    const int how = allowOuter ? pick(5) : 0;
    if (chance(15)) on = otherOn(on, (*sources)[0], (*sources)[1], how == 3);
    if (how == 4) {
      text += ", " + std::string(kShapes[second].name) + " y";
      where_.push_back(on);
    } else {
      // A further condition in ON filters the pairs, not the rows an outer
      // join keeps.
      text += " " + std::string(kJoins[how]) + " " + kShapes[second].name + " y ON " + on +
              (chance(25) ? " AND " + condition(*sources) : std::string()) +
              (chance(10) ? " AND " + onSubquery((*sources)[0], (*sources)[1]) : std::string());
    }
    // Three tables rarely: two self-joins over few keys make thousands of
    // combinations, which keep the run long rather than make it find more.
    if (chance(10)) {
      const int third = 2;
      if (kJoinColumn[second][third]) {
        // Any kind of join, outer ones only where the query allows them;
        // ON may also test the first table. Not RIGHT or FULL after a comma:
        // SQLite joins x, y RIGHT JOIN z as (x, y) RIGHT JOIN z, and the
        // rows of x times those z keeps alone make long runs.
        static const char* const kThird[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN "};
        const std::string kind = kThird[allowOuter ? pick(chance(70) || how == 4 ? 2 : 4) : 0];
        sources->push_back({third, "z"});
        text += kind + kShapes[third].name + " z ON y." + kJoinColumn[second][third] + " = z.D" +
                // After a comma the first table is out of the join's scope.
                (how != 4 && chance(20) ? " AND " + condition({(*sources)[0]}) : std::string());
      }
    }
    return text;
  }

  // A join condition other than one equality of columns: an OR of two, a
  // band, NULLs matched through COALESCE, an equality with an expression,
  // or a further test of the preserved side alone (which an outer join
  // must not apply to the rows it keeps).
  // PostgreSQL makes a FULL JOIN only over equalities.
  std::string otherOn(const std::string& on, const Source& first, const Source& second, bool full) {
    const std::string left = on.substr(0, on.find(" = ")), right = on.substr(on.find(" = ") + 3);
    switch (full ? 2 + pick(3) : pick(6)) {
      case 0: return "(" + on + " OR " + columnOf({first}, Type::Int) + " = " + columnOf({second}, Type::Int) + ")";
      case 1: return left + " BETWEEN " + right + " - 1 AND " + right + " + 1";
      case 2: return "COALESCE(" + left + ", -9) = COALESCE(" + right + ", -9)";
      case 3: return left + " = " + right + (chance(50) ? " + 1" : " * 2");
      case 4: return on + " AND " + condition({first});
      default: return "(" + on + " OR " + left + " IS NULL AND " + right + " IS NULL)";
    }
  }

  // Joins of the other forms: NATURAL and USING (their common columns
  // named unqualified, one value whichever side holds it), a join nested in
  // parentheses on either side of an outer join, and CROSS JOIN; filtered
  // also by comparisons of two columns (an integer with a NUMERIC, two
  // texts), lists of columns and comparisons of rows.
  Generated joinForms() {
    Generated g;
    static const char* const kKinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    std::vector<Source> sources;
    std::vector<std::string> items, common;
    std::string fromText;
    int shape = pick(4);
    if (shape == 0 || shape == 1) {
      // Pairs with common columns: R1 and R2 share A, R2 and R3 share D,
      // and a table shares every column with itself.
      static const int kPairs[][2] = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {1, 1}, {2, 2}, {0, 0}};
      const int* pair = kPairs[pick(7)];
      sources = {{pair[0], "x"}, {pair[1], "y"}};
      for (const Column& a : kShapes[pair[0]].shape)
        for (const Column& b : kShapes[pair[1]].shape)
          if (std::string(a.name) == b.name) common.push_back(a.name);
      const std::string kind = kKinds[pick(4)];
      if (shape == 0) {
        fromText = std::string(kShapes[pair[0]].name) + " x NATURAL " + kind + " " + kShapes[pair[1]].name + " y";
      } else {
        // USING names some of the common columns; the others stay two.
        std::vector<std::string> named;
        for (const std::string& c : common)
          if (named.empty() || chance(50)) named.push_back(c);
        common = named;
        std::string list;
        for (size_t i = 0; i < named.size(); i++) list += (i ? ", " : "") + named[i];
        fromText = std::string(kShapes[pair[0]].name) + " x " + kind + " " + kShapes[pair[1]].name + " y USING (" + list + ")";
      }
    } else if (shape == 2) {
      // x [kind] (y [kind] z ON ...) ON ..., or the nested join first.
      sources = {{0, "x"}, {1, "y"}, {2, "z"}};
      const std::string inner = "(R2 y " + std::string(kKinds[pick(4)]) + " R3 z ON y.D = z.D" +
                                (chance(30) ? " AND " + condition({sources[1], sources[2]}) : std::string()) + ")";
      const std::string kind = kKinds[pick(4)];
      fromText = chance(50) ? "R1 x " + kind + " " + inner + " ON x.A = y.A" : inner + " " + kind + " R1 x ON x.A = y.A";
      if (chance(30)) fromText += " AND " + condition(sources);
    } else {
      const int first = pick(3), second = 2;
      sources = {{first, "x"}, {second, "y"}};
      fromText = std::string(kShapes[first].name) + " x CROSS JOIN " + kShapes[second].name + " y";
      // Keeps the product small.
      where_.push_back(column(sources[1], 1) + " < " + std::to_string(2 + pick(6)));
    }
    auto isCommon = [&common](const std::string& name) {
      return std::find(common.begin(), common.end(), name) != common.end();
    };
    const bool star = !common.empty() && chance(15);
    int n = 0;
    if (star) {
      // The common columns first, then the others of each side in order.
      n = int(common.size());
      for (const Source& s : sources)
        for (int c = 0; c < width(s); c++) n += isCommon(kShapes[s.table].shape[size_t(c)].name) ? 0 : 1;
      same(&g, "SELECT *");
    } else {
      n = 1 + pick(3);
      for (int i = 0; i < n; i++) {
        if (!common.empty() && chance(40)) {
          items.push_back(common[size_t(pick(int(common.size())))]);
          continue;
        }
        const Source& s = sources[size_t(pick(int(sources.size())))];
        const int c = pick(width(s));
        const std::string name = kShapes[s.table].shape[size_t(c)].name;
        items.push_back(isCommon(name) ? name : column(s, c));
      }
      same(&g, chance(25) ? "SELECT DISTINCT " : "SELECT ");
      for (int i = 0; i < n; i++) same(&g, (i ? ", " : "") + items[size_t(i)]);
    }
    // Conditions name the common columns alone: one that names a side's
    // is drawn again, a few times (the columns a form needs may all be
    // common).
    std::vector<std::string> conditions;
    auto unqualified = [&](const std::function<std::string()>& make) {
      for (int tries = 0; tries < 20; tries++) {
        const std::string text = make();
        bool names = false;
        for (const std::string& c : common) names = names || text.find("x." + c) != std::string::npos ||
                                                    text.find("y." + c) != std::string::npos;
        if (!names) {
          conditions.push_back(text);
          return;
        }
      }
    };
    if (!common.empty() && chance(40)) {
      const std::string& c = common[size_t(pick(int(common.size())))];
      conditions.push_back(c == "C" || c == "E" ? c + " > 'c'"
                           : chance(30)        ? c + " IS NULL"
                                               : c + (chance(50) ? " < " : " > ") + std::to_string(pick(12)));
    }
    if (!common.empty() && int(common.size()) == width(sources[0]) && width(sources[0]) == width(sources[1]))
      ;  // A table with itself: every column is common, none is left to test.
    else {
      if (chance(40)) unqualified([&] { return condition(sources); });
      if (chance(50)) unqualified([&] { return twoColumns(sources); });
    }
    for (std::string& w : where_) conditions.push_back(w);
    where_.clear();
    std::string where;
    for (size_t i = 0; i < conditions.size(); i++) where += (i ? " AND " : " WHERE ") + conditions[i];
    same(&g, " FROM " + fromText + where);
    // SQLite orders * otherwise (see the top of this file).
    if (star) g.sqlite.clear();
    orderBy(n, &g);
    return g;
  }

  // One table read in the order of an index's columns (R2 by A and E, R1
  // by C, R3 by D, when QV_INDEXES gives them), ascending or descending,
  // under conditions on those columns that an index search can take, now
  // and then DISTINCT or cut to a row window.
  Generated indexOrder() {
    Generated g;
    struct Shape {
      const char* table;
      std::vector<std::string> keys, tests;
      const char* rest;
    };
    const std::string n = std::to_string(pick(12)), m = std::to_string(pick(12)), w = kTexts[pick(6)];
    const Shape shapes[] = {
        {"R2", {"x.A", "x.E"}, {"x.A = " + n, "x.A IN (" + n + ", " + m + ")", "x.A BETWEEN " + n + " AND " + m,
                                "x.A IS NULL", "x.A > " + n, "x.E > '" + w + "'", "x.E = '" + w + "'",
                                "x.E LIKE '" + w.substr(0, 1) + "%'", "x.E IS NULL", "x.E IS NOT NULL",
                                "x.E BETWEEN 'b' AND '" + w + "'"}, "x.D"},
        {"R1", {"x.C"}, {"x.C > '" + w + "'", "x.C LIKE '" + w.substr(0, 2) + "%'", "x.C IS NULL", "x.C <= '" + w + "'",
                         "x.C IN ('" + w + "', 'oak')"}, "x.A"},
        {"R3", {"x.D"}, {"x.D < " + n, "x.D >= " + n, "x.D = " + n, "x.D IS NOT NULL"}, "x.F"},
    };
    const Shape& shape = shapes[pick(3)];
    std::vector<std::string> items = shape.keys;
    if (chance(50)) items.push_back(shape.rest);
    same(&g, chance(20) ? "SELECT DISTINCT " : "SELECT ");
    for (size_t i = 0; i < items.size(); i++) same(&g, (i ? ", " : "") + items[i]);
    same(&g, std::string(" FROM ") + shape.table + " x");
    const int tests = pick(3);
    for (int i = 0; i < tests; i++)
      same(&g, (i ? " AND " : " WHERE ") + shape.tests[size_t(pick(int(shape.tests.size())))]);
    // Every output column a key, the index's first: the order is total.
    g.ordered = true;
    std::string ours = " ORDER BY ", postgres = " ORDER BY ";
    const bool allDescending = chance(40);
    for (size_t i = 0; i < items.size(); i++) {
      const bool descending = allDescending || chance(15);
      const std::string key = (i ? ", " : "") + std::to_string(i + 1) + (descending ? " DESC" : "");
      ours += key;
      postgres += key + (descending ? " NULLS LAST" : " NULLS FIRST");
    }
    std::string window, peerWindow;
    if (chance(30)) {
      const int skip = pick(4), rows = 1 + pick(6);
      window = " LIMIT " + (skip ? std::to_string(skip) + ", " : std::string()) + std::to_string(rows);
      peerWindow = " LIMIT " + std::to_string(rows) + (skip ? " OFFSET " + std::to_string(skip) : std::string());
    }
    g.sqlite = g.ours + ours + peerWindow;
    g.ours += window + ours;
    g.postgres += postgres + peerWindow;
    return g;
  }

  // A comparison of two columns of the sources, of one type or of an
  // integer and a NUMERIC; a list of columns; a comparison of rows.
  std::string twoColumns(const std::vector<Source>& sources) {
    static const char* const kCompare[] = {" < ", " > ", " <> ", " >= ", " = ", " <= "};
    const std::string i1 = columnOf(sources, Type::Int), i2 = columnOf(sources, Type::Int);
    switch (pick(5)) {
      case 0: {
        const std::string n = columnOf(sources, Type::Number);
        if (n.empty()) return i1 + kCompare[pick(6)] + i2;
        return chance(50) ? n + kCompare[pick(6)] + i1 : i1 + kCompare[pick(6)] + n + " - " + std::to_string(pick(5));
      }
      case 1: {
        const std::string t1 = columnOf(sources, Type::Text), t2 = columnOf(sources, Type::Text);
        if (t1.empty()) return i1 + kCompare[pick(6)] + i2 + " + 1";
        return t1 + kCompare[pick(6)] + t2;
      }
      case 2:
        return i1 + (chance(30) ? " NOT IN (" : " IN (") + i2 + ", " + std::to_string(pick(12)) + ", " + i2 + " + 1)";
      case 3:
        return "(" + i1 + ", " + i2 + ")" + kCompare[pick(6)] + "(" + std::to_string(pick(12)) + ", " +
               std::to_string(pick(25)) + ")";
      default: return i1 + kCompare[pick(6)] + i2;
    }
  }

  // A subquery in ON: over the joined table, or reading the first.
  std::string onSubquery(const Source& first, const Source& second) {
    auto intColumn = [this](const Source& s) {
      std::vector<int> ints;
      for (int c = 0; c < width(s); c++)
        if (typeOf(s, c) == Type::Int) ints.push_back(c);
      return column(s, ints[size_t(pick(int(ints.size())))]);
    };
    switch (pick(3)) {
      case 0: return intColumn(second) + " IN (SELECT q.D FROM R3 q WHERE q.F > " + std::to_string(pick(20)) + ")";
      case 1:
        return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT q.D FROM R3 q WHERE q.D = " + intColumn(first) +
               " AND q.F > " + intColumn(second) + ")";
      default: return intColumn(second) + " < (SELECT MAX(q.F) FROM R3 q WHERE q.D = " + intColumn(first) + ")";
    }
  }

  // A condition on one column.
  std::string condition(const std::vector<Source>& sources) {
    const Source& s = sources[size_t(pick(int(sources.size())))];
    const int c = pick(width(s));
    const std::string col = column(s, c);
    if (chance(25)) return edgeCondition(col, typeOf(s, c));
    switch (typeOf(s, c)) {
      case Type::Int: {
        static const char* const kOps[] = {" < ", " > ", " <> ", " >= ", " = "};
        switch (pick(4)) {
          case 0: return col + " IS NULL";
          case 1: return col + " BETWEEN " + std::to_string(pick(10)) + " AND " + std::to_string(5 + pick(15));
          default: return col + kOps[pick(5)] + std::to_string(pick(20));
        }
      }
      case Type::Text:
        return chance(50) ? col + " LIKE '" + std::string(1, kTexts[pick(6)][0]) + "%'"
                          : col + (chance(50) ? " = '" : " > '") + kTexts[pick(6)] + "'";
      case Type::Number: return col + (chance(50) ? " < " : " > ") + std::to_string(pick(30)) + ".5";
    }
    return "1 = 1";
  }

  // Rarer forms of a condition on one column: bounds of another type or
  // out of the column's range (which an index search must convert, not
  // cut), negated ranges and patterns, lists holding NULL.
  std::string edgeCondition(const std::string& col, Type type) {
    const std::string word = kTexts[pick(6)];
    switch (type) {
      case Type::Int: {
        static const char* const kOps[] = {" < ", " > ", " <= ", " >= ", " = ", " <> "};
        switch (pick(6)) {
          case 0: return col + " NOT BETWEEN " + std::to_string(pick(10)) + " AND " + std::to_string(5 + pick(15));
          case 1: return col + kOps[pick(6)] + std::to_string(pick(20)) + (chance(50) ? ".5" : ".0");
          case 2: return col + kOps[pick(6)] + (chance(50) ? "3000000000" : "-3000000000");
          case 3: return col + kOps[pick(6)] + "-" + std::to_string(1 + pick(3));
          case 4: return col + " BETWEEN " + std::to_string(pick(10)) + ".5 AND " + std::to_string(5 + pick(15)) + ".5";
          default:
            return col + (chance(40) ? " NOT IN (" : " IN (") + std::to_string(pick(12)) + ", CAST(NULL AS INT), " +
                   std::to_string(pick(25)) + ")";
        }
      }
      case Type::Text: {
        static const char* const kOps[] = {" < ", " > ", " <= ", " >= ", " <> "};
        switch (pick(7)) {
          case 0: return col + " NOT LIKE '" + word.substr(0, 1) + "%'";
          case 1: return col + " LIKE '_" + word.substr(1) + "'";
          case 2: return col + " LIKE '" + (chance(50) ? word.substr(0, 2) + "%" : "%" + word.substr(word.size() - 1)) + "'";
          case 3: return col + " LIKE '" + word + "'";
          case 4:
            return col + (chance(40) ? " NOT IN ('" : " IN ('") + word + "', CAST(NULL AS VARCHAR(8)), '" +
                   kTexts[pick(6)] + "')";
          case 5: return col + (chance(30) ? " NOT BETWEEN '" : " BETWEEN '") + word.substr(0, 1) + "' AND '" + kTexts[pick(6)] + "'";
          default: return col + kOps[pick(5)] + "'" + word.substr(0, 1 + pick(3)) + "'";
        }
      }
      case Type::Number:
        switch (pick(4)) {
          case 0: return col + " BETWEEN " + std::to_string(pick(15)) + " AND " + std::to_string(10 + pick(20)) + ".25";
          case 1: return col + (chance(50) ? " <= " : " >= ") + std::to_string(pick(30));
          case 2: return col + " IS NULL";
          default: return col + (chance(50) ? " < " : " > ") + std::to_string(pick(30)) + ".125";
        }
    }
    return "1 = 1";
  }

  std::string whereClause(const std::vector<Source>& sources) {
    if (chance(40)) where_.push_back(condition(sources));
    if (chance(15)) where_.push_back("(" + condition(sources) + " OR " + condition(sources) + ")");
    if (!sources.empty() && chance(8)) where_.push_back(twoColumns(sources));
    std::string text;
    for (size_t i = 0; i < where_.size(); i++) text += (i ? " AND " : " WHERE ") + where_[i];
    where_.clear();
    return text;
  }

  // ORDER BY over n output columns; ordered when every one is a key. A
  // query specification ordered by every column is now and then cut to a
  // row window: its rows are then those of the peers' too, ties and all.
  // (LIMIT belongs to the query specification here, written before ORDER
  // BY, which it follows; the peers write it last.)
  void orderBy(int n, Generated* g, bool windowable = true) {
    const std::vector<std::string> names = std::move(sortNames_);
    sortNames_.clear();
    if (chance(40)) return;
    std::vector<int> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) keys[size_t(i)] = i + 1;
    std::shuffle(keys.begin(), keys.end(), random_);
    const int count = chance(60) ? n : 1 + pick(n);
    g->ordered = count == n;
    std::string ours = " ORDER BY ", postgres = " ORDER BY ";
    for (int k = 0; k < count; k++) {
      const bool descending = chance(40);
      // A key by its column's name where the select list gave one.
      const std::string name = names.empty() || chance(30) ? std::to_string(keys[size_t(k)])
                                                           : names[size_t(keys[size_t(k)] - 1)];
      const std::string key = (k ? ", " : "") + name + (descending ? " DESC" : "");
      ours += key;
      postgres += key + (descending ? " NULLS LAST" : " NULLS FIRST");
    }
    std::string window, peerWindow;
    if (windowable && g->ordered && chance(20)) {
      const int skip = pick(3), rows = pick(8);
      // TOP n is the window's other form, before the select list.
      if (!skip && g->ours.rfind("SELECT ", 0) == 0 && chance(40))
        g->ours.replace(0, 7, "SELECT TOP " + std::to_string(rows) + " ");
      else
        window = " LIMIT " + (skip ? std::to_string(skip) + ", " : std::string()) + std::to_string(rows);
      peerWindow = " LIMIT " + std::to_string(rows) + (skip ? " OFFSET " + std::to_string(skip) : std::string());
    }
    g->ours += window + ours;
    g->postgres += postgres + peerWindow;
    if (!g->sqlite.empty()) g->sqlite += ours + peerWindow;
  }

  void same(Generated* g, const std::string& text) {
    g->ours += text;
    g->postgres += text;
    g->sqlite += text;
  }

  Generated plain() {
    Generated g;
    std::vector<Source> sources;
    const std::string fromText = from(&sources, true);
    const bool distinct = chance(35);
    std::vector<std::string> items;
    int n = 1 + pick(3);
    if (chance(8)) {
      // Every column of one table, by its qualifier, and perhaps one more.
      const Source& s = sources[size_t(pick(int(sources.size())))];
      same(&g, std::string(distinct ? "SELECT DISTINCT " : "SELECT ") + s.alias + ".*");
      n = width(s);
      if (chance(50)) {
        const Source& t = sources[size_t(pick(int(sources.size())))];
        same(&g, ", " + column(t, pick(width(t))));
        n++;
      }
      same(&g, " FROM " + fromText + whereClause(sources));
      orderBy(n, &g);
      return g;
    }
    for (int i = 0; i < n; i++) {
      const Source& s = sources[size_t(pick(int(sources.size())))];
      const int c = pick(width(s));
      if (typeOf(s, c) == Type::Int && chance(20))
        items.push_back(column(s, c) + " + " + std::to_string(1 + pick(5)));
      else
        items.push_back(column(s, c));
    }
    same(&g, distinct ? "SELECT DISTINCT " : "SELECT ");
    // Named columns, which ORDER BY may then name.
    const bool named = chance(25);
    for (int i = 0; i < n; i++) {
      same(&g, (i ? ", " : "") + items[size_t(i)]);
      if (named) {
        sortNames_.push_back("K" + std::to_string(i + 1));
        same(&g, " AS " + sortNames_.back());
      }
    }
    same(&g, " FROM " + fromText + whereClause(sources));
    orderBy(n, &g);
    return g;
  }

  // A column of the given type in scope, or empty when none has it.
  std::string columnOf(const std::vector<Source>& sources, Type type) {
    std::vector<std::string> fit;
    for (const Source& s : sources)
      for (int c = 0; c < width(s); c++)
        if (typeOf(s, c) == type) fit.push_back(column(s, c));
    return fit.empty() ? std::string() : fit[size_t(pick(int(fit.size())))];
  }

  // An integer expression over the sources: arithmetic, CASE, COALESCE,
  // NULLIF, CHAR_LENGTH and (outside a subquery) a correlated scalar
  // subquery over R3 under the alias q.
  std::string intExpression(const std::vector<Source>& sources, bool* sqliteLacks, bool inSubquery, int depth = 0) {
    std::string col = columnOf(sources, Type::Int);
    if (col.empty()) col = std::to_string(pick(9));
    if (depth <= 1 && chance(15)) {
      switch (pick(4)) {
        case 0: return "ABS(" + intExpression(sources, sqliteLacks, inSubquery, depth + 1) + " - 10)";
        // A remainder takes the sign of the dividend. Not of a set function
        // here: SUM and COUNT(*) are DECIMAL, and % takes integer types.
        case 1: return "(" + intExpression(sources, sqliteLacks, inSubquery, 2) + " % " + std::to_string(2 + pick(5)) + ")";
        case 2:
          return "CASE " + col + " WHEN " + std::to_string(pick(12)) + " THEN " + std::to_string(pick(9)) + " WHEN " +
                 std::to_string(pick(12)) + " THEN " + intExpression(sources, sqliteLacks, inSubquery, depth + 1) +
                 (chance(50) ? " ELSE " + col : std::string()) + " END";
        default: {
          const std::string text = columnOf(sources, Type::Text);
          if (text.empty()) return col;
          *sqliteLacks = true;
          return "POSITION('" + std::string(1, "aeiort"[pick(6)]) + "' IN " + text + ")";
        }
      }
    }
    switch (pick(depth > 1 ? 2 : 8)) {
      case 0: return col;
      case 1: return std::to_string(pick(20));
      case 2: {
        static const char* const kOps[] = {" + ", " - ", " * "};
        // Division by a constant that is not zero: it truncates toward zero.
        if (chance(20))
          return "(" + intExpression(sources, sqliteLacks, inSubquery, depth + 1) + " / " +
                 (chance(30) ? "-" : "") + std::to_string(1 + pick(6)) + ")";
        return "(" + intExpression(sources, sqliteLacks, inSubquery, depth + 1) + kOps[pick(3)] +
               intExpression(sources, sqliteLacks, inSubquery, depth + 1) + ")";
      }
      case 3:
        return "CASE WHEN " + condition(sources) + " THEN " + intExpression(sources, sqliteLacks, inSubquery, depth + 1) +
               (chance(70) ? " ELSE " + intExpression(sources, sqliteLacks, inSubquery, depth + 1) : std::string()) + " END";
      case 4: return "COALESCE(" + col + ", " + intExpression(sources, sqliteLacks, inSubquery, depth + 1) + ")";
      case 5: return "NULLIF(" + col + ", " + std::to_string(pick(12)) + ")";
      case 6: {
        const std::string text = columnOf(sources, Type::Text);
        if (text.empty()) return col;
        *sqliteLacks = true;
        return "CHAR_LENGTH(" + text + ")";
      }
      default: {
        if (inSubquery) return col;
        // Also DISTINCT set functions and expressions over set functions,
        // which a subquery over no rows must still evaluate.
        static const char* const kSets[] = {"COUNT(q.F)",
                                            "MAX(q.F)",
                                            "MIN(q.F)",
                                            "SUM(q.F)",
                                            "COUNT(*)",
                                            "COUNT(DISTINCT q.F)",
                                            "(MAX(q.F) - MIN(q.F))",
                                            "COALESCE(SUM(DISTINCT q.F), -1)",
                                            "CASE WHEN COUNT(DISTINCT q.F) > 1 THEN 1 ELSE 0 END"};
        return "(SELECT " + std::string(kSets[pick(chance(70) ? 5 : 9)]) + " FROM R3 q WHERE q.D " +
               (chance(70) ? "= " : "< ") + col + ")";
      }
    }
  }

  // A text expression: a column, a concatenation, a CASE, COALESCE,
  // SUBSTRING. (UPPER and LOWER go through the database's TO_UPPER and
  // TO_LOWER translations, which a new database lacks.)
  std::string textExpression(const std::vector<Source>& sources, bool* sqliteLacks) {
    std::string col = columnOf(sources, Type::Text);
    if (col.empty()) return "'none'";
    if (chance(12)) {
      *sqliteLacks = true;
      static const char* const kSides[] = {"BOTH", "LEADING", "TRAILING"};
      if (chance(30))
        // Lengths of 0, and windows past the text's end.
        return "SUBSTRING(" + col + " FROM " + std::to_string(1 + pick(8)) + " FOR " + std::to_string(pick(5)) + ")";
      return chance(50) ? "TRIM(" + std::string(kSides[pick(3)]) + " '" + std::string(1, "aehr"[pick(4)]) + "' FROM " + col + ")"
                        : "SUBSTRING(" + col + " FROM " + std::to_string(1 + pick(6)) + ")";
    }
    switch (pick(5)) {
      case 0: return col;
      case 1: return col + " || '-' || " + col;
      case 2: return "CASE WHEN " + condition(sources) + " THEN " + col + " ELSE '" + kTexts[pick(6)] + "' END";
      case 3: return "COALESCE(" + col + ", 'none')";
      default:
        *sqliteLacks = true;
        return "SUBSTRING(" + col + " FROM " + std::to_string(1 + pick(3)) + " FOR " + std::to_string(1 + pick(3)) + ")";
    }
  }

  // A condition of the expression queries: comparisons of expressions, IN
  // lists, NOT, ORs of equalities and subqueries (IN, EXISTS, scalar,
  // quantified) over R3, correlated or not.
  std::string predicate(const std::vector<Source>& sources, bool* sqliteLacks) {
    static const char* const kCompare[] = {" < ", " > ", " <> ", " >= ", " = ", " <= "};
    std::string col = columnOf(sources, Type::Int);
    if (col.empty()) return condition(sources);
    const std::string inner = chance(50) ? " WHERE q.F " + std::string(kCompare[pick(6)]) + std::to_string(pick(25)) : "";
    if (chance(12)) return subqueryPredicate(sources, col, sqliteLacks);
    if (chance(3)) return unique(col, columnOf(sources, Type::Int));
    if (chance(6)) {
      // A truth test over a predicate that may be UNKNOWN.
      static const char* const kTruths[] = {" IS TRUE", " IS NOT TRUE", " IS FALSE", " IS NOT FALSE", " IS UNKNOWN",
                                            " IS NOT UNKNOWN"};
      *sqliteLacks = true;
      return "(" + condition(sources) + ")" + kTruths[pick(6)];
    }
    if (chance(4)) {
      *sqliteLacks = true;
      return "SIGN(" + intExpression(sources, sqliteLacks, false, 1) + ")" + kCompare[pick(6)] + std::to_string(pick(3) - 1);
    }
    switch (pick(11)) {
      case 0: return condition(sources);
      case 1:
        return intExpression(sources, sqliteLacks, false) + kCompare[pick(6)] + intExpression(sources, sqliteLacks, false);
      case 2: {
        std::string list;
        const int n = 1 + pick(4);
        // A bare NULL is a value only in an INSERT's rows here.
        for (int i = 0; i < n; i++)
          list += (i ? ", " : "") + (chance(10) ? std::string("CAST(NULL AS INT)") : std::to_string(pick(25)));
        return col + (chance(30) ? " NOT IN (" : " IN (") + list + ")";
      }
      case 3: return "NOT (" + condition(sources) + ")";
      case 4: return "(" + col + " = " + std::to_string(pick(12)) + " OR " + col + " = " + std::to_string(pick(12)) + ")";
      case 5: return col + (chance(30) ? " NOT IN" : " IN") + " (SELECT q.D FROM R3 q" + inner + ")";
      case 6:
        return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT q.D FROM R3 q WHERE q.D = " + col +
               (chance(50) ? " AND q.F " + std::string(kCompare[pick(6)]) + std::to_string(pick(25)) : std::string()) + ")";
      case 7: {
        static const char* const kSets[] = {"MAX(q.F)", "MIN(q.F)", "COUNT(*)", "SUM(q.D)"};
        return col + kCompare[pick(6)] + "(SELECT " + kSets[pick(4)] + " FROM R3 q" + inner + ")";
      }
      case 8:
        *sqliteLacks = true;
        return col + kCompare[pick(6)] + (chance(50) ? "ANY" : "ALL") + " (SELECT q.F FROM R3 q" + inner + ")";
      case 9: {
        const std::string text = columnOf(sources, Type::Text);
        if (text.empty()) return col + " IS NOT NULL";
        return textExpression(sources, sqliteLacks) + (chance(50) ? " = '" : " > '") + kTexts[pick(6)] + "'";
      }
      default: return col + (chance(50) ? " IS NOT NULL" : " IS NULL");
    }
  }

  // Subqueries of rarer shapes: grouped with HAVING, over a set operation,
  // of two columns, quantified and correlated (also two levels down), as
  // BETWEEN's bounds, under COALESCE, and EXISTS over a set function
  // (always a row).
  std::string subqueryPredicate(const std::vector<Source>& sources, const std::string& col, bool* sqliteLacks) {
    static const char* const kCompare[] = {" < ", " > ", " <> ", " >= ", " = ", " <= "};
    const std::string other = columnOf(sources, Type::Int);
    // Correlated two levels down: the middle query reads the row too. Over
    // one table only, and the middle query's rows few: each row combination
    // reads both subqueries whole.
    // Each outer row reads these whole: over one outer table only, else a
    // default run grows by many seconds.
    if (sources.size() == 1 && chance(40)) return correlatedShape(col, other, sqliteLacks);
    switch (pick(sources.size() == 1 ? 10 : 8)) {
      case 8:
        return col + (chance(30) ? " NOT IN" : " IN") +
               " (SELECT q.F FROM R3 q WHERE q.D < 4 AND q.D IN (SELECT w.D FROM R2 w WHERE w.A = " + other + "))";
      case 9:
        return col + kCompare[pick(6)] +
               "(SELECT MAX(q.F) FROM R3 q WHERE q.D < 4 AND EXISTS (SELECT * FROM R2 w WHERE w.D = q.D AND w.A = " + other +
               "))";
      case 0:
        return col + (chance(30) ? " NOT IN" : " IN") + " (SELECT q.D FROM R3 q GROUP BY q.D HAVING COUNT(*) " +
               (chance(50) ? "> " : "< ") + std::to_string(1 + pick(4)) + ")";
      case 1:
        return col + (chance(30) ? " NOT IN" : " IN") + " (SELECT q.D FROM R3 q WHERE q.F = " + other +
               (chance(50) ? " UNION SELECT w.A FROM R2 w WHERE w.D < " : " EXCEPT SELECT w.A FROM R2 w WHERE w.D < ") +
               std::to_string(pick(25)) + ")";
      case 2: return "(" + col + ", " + other + ") IN (SELECT q.D, q.F FROM R3 q)";
      case 3:
        *sqliteLacks = true;
        return col + kCompare[pick(6)] + (chance(50) ? "ANY" : "ALL") + " (SELECT q.F FROM R3 q WHERE q.D = " + other + ")";
      case 4:
        return col + (chance(30) ? " NOT BETWEEN" : " BETWEEN") + " (SELECT MIN(q.D) FROM R3 q WHERE q.F > " +
               std::to_string(pick(20)) + ") AND (SELECT MAX(q.F) FROM R3 q WHERE q.D < " + std::to_string(pick(25)) + ")";
      case 5:
        return "COALESCE((SELECT MAX(q.F) FROM R3 q WHERE q.D = " + col + "), -1)" + kCompare[pick(6)] +
               std::to_string(pick(25));
      case 6:
        return std::string(chance(50) ? "NOT " : "") + "EXISTS (SELECT COUNT(*) FROM R3 q WHERE q.D = " + col + ")";
      default:
        return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT * FROM R2 w WHERE w.D = " + col +
               " AND w.A IN (SELECT q.F FROM R3 q WHERE q.D = " + other + "))";
    }
  }

  // UNIQUE over a subquery, correlated, also over UNION ALL; the peers lack
  // it and get NOT EXISTS over the values that occur twice.
  std::string unique(const std::string& col, const std::string& other) {
    const bool negated = chance(30), union_ = chance(50);
    const std::string inner = "SELECT q.F" + std::string(union_ ? " AS K" : "") + " FROM R3 q WHERE q.D = " + col +
                              (union_ ? " UNION ALL SELECT w.A AS K FROM R2 w WHERE w.D = " + other : "");
    const std::string ours = std::string(negated ? "NOT " : "") + "UNIQUE (" + inner + ")";
    const std::string theirs =
        std::string(negated ? "" : "NOT ") + "EXISTS (" +
        (union_ ? "SELECT u.K FROM (" + inner + ") u WHERE u.K IS NOT NULL GROUP BY u.K"
                : "SELECT q.F FROM R3 q WHERE q.D = " + col + " AND q.F IS NOT NULL GROUP BY q.F") +
        " HAVING COUNT(*) > 1)";
    peerForms_.push_back({ours, theirs});
    return ours;
  }

  // Correlated subqueries whose state must start anew for each outer row:
  // a row window, groups, a derived table or a join reading the outer row,
  // quantified comparisons over groups.
  std::string correlatedShape(const std::string& col, const std::string& other, bool* sqliteLacks) {
    const std::string bound = std::to_string(pick(25));
    switch (pick(8)) {
      case 0: {
        const int rows = pick(2);
        // LIMIT comes before ORDER BY here and last in the peers: without
        // ORDER BY the text is the same.
        return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT q.D FROM R3 q WHERE q.D = " + col + " LIMIT " +
               std::to_string(rows) + ")";
      }
      case 1:
        return col + (chance(30) ? " NOT IN" : " IN") + " (SELECT q.D FROM R3 q WHERE q.F < " + other + " GROUP BY q.D" +
               (chance(30) ? " LIMIT 100000" : "") + ")";
      case 2:
        // A window that keeps every row: it must start anew each time.
        return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT * FROM (SELECT q.D, q.F FROM R3 q WHERE q.F > " +
               other + (chance(40) ? " LIMIT 100000" : "") + ") d WHERE d.D = " + col + ")";
      case 3:
        return col + " IN (SELECT d.K FROM (SELECT q.D AS K FROM R3 q WHERE q.F = " + other +
               (chance(50) ? " UNION" : " UNION ALL") + " SELECT w.A AS K FROM R2 w WHERE w.D < " + bound + ") d)";
      case 4:
        return col + " = (SELECT COUNT(*) FROM (SELECT DISTINCT q.F FROM R3 q WHERE q.D = " + other + ") d)";
      case 5:
        return col + (chance(30) ? " NOT IN" : " IN") + " (SELECT q.D FROM R3 q LEFT JOIN R2 w ON w.D = q.D AND w.A = " +
               other + " WHERE w.A IS NULL AND q.D < 6)";
      case 6:
        *sqliteLacks = true;
        return col + (chance(50) ? " > ALL" : " = ANY") + " (SELECT q.D FROM R3 q WHERE q.F < " + other +
               " GROUP BY q.D HAVING COUNT(*) > 1)";
      default:
        return "(SELECT COUNT(*) FROM R3 q WHERE q.D = " + col + " AND q.F IN (SELECT w.D FROM R2 w WHERE w.A = " + other +
               ")) > " + std::to_string(pick(2));
    }
  }

  // A grouped query in FROM, filtered on its groups and perhaps joined with
  // a table on its grouping column.
  Generated derived() {
    Generated g;
    const int table = pick(3);
    const Source inner{table, "x"};
    std::vector<int> ints;
    for (int c = 0; c < width(inner); c++)
      if (typeOf(inner, c) == Type::Int) ints.push_back(c);
    const std::string group = kShapes[table].shape[size_t(ints[size_t(pick(int(ints.size())))])].name;
    const std::string summed = column(inner, ints[size_t(pick(int(ints.size())))]);
    std::string text = "SELECT d." + group + ", d.S, d.N";
    std::string from = " FROM (SELECT x." + group + ", SUM(" + summed + ") AS S, COUNT(*) AS N FROM " +
                       kShapes[table].name + " x" + whereClause({inner}) + " GROUP BY x." + group + ") d";
    int columns = 3;
    if (chance(40)) {
      // R2 has A and D, each a grouping column some table has.
      from += std::string(chance(50) ? " LEFT JOIN" : " JOIN") + " R2 y ON d." + group + " = y." +
              (group == "A" ? "A" : "D");
      text += ", y.E";
      columns++;
    }
    text += from;
    const bool byCount = chance(60);
    if (byCount) text += " WHERE d.N " + std::string(chance(50) ? "> " : "< ") + std::to_string(pick(6));
    if (chance(30)) text += std::string(byCount ? " AND " : " WHERE ") + "d.S > " + std::to_string(pick(40));
    // A subquery reading the derived table's row.
    if (chance(20))
      text += std::string(byCount || text.rfind(" WHERE d.") != std::string::npos ? " AND " : " WHERE ") +
              (chance(50) ? "EXISTS (SELECT * FROM R3 q WHERE q.D = d." + group + " AND q.F < d.S)"
                          : "d.N < (SELECT COUNT(*) FROM R3 q WHERE q.D = d." + group + ")");
    same(&g, text);
    orderBy(columns, &g);
    return g;
  }

  // Derived tables two levels deep: set functions over groups, groups of a
  // filtered derived table, DISTINCT over groups, a derived table of a
  // join.
  Generated twoLevels() {
    Generated g;
    std::string text;
    int columns = 2;
    const std::string inner = "(" + keyOperand(pick(3), "x") + ") d";
    switch (pick(4)) {
      case 0: {
        static const char* const kSets[] = {"MAX(e.N)", "MIN(e.N)", "COUNT(*)", "SUM(e.N)", "COUNT(DISTINCT e.N)"};
        text = std::string("SELECT ") + kSets[pick(5)] + ", " + kSets[pick(5)] +
               " FROM (SELECT d.K, COUNT(*) AS N FROM " + inner + " GROUP BY d.K) e" +
               (chance(40) ? " WHERE e.K > " + std::to_string(pick(10)) : std::string());
        break;
      }
      case 1:
        text = "SELECT e.K, COUNT(*) FROM (SELECT d.K FROM " + inner + " WHERE d.K " +
               (chance(50) ? "IS NOT NULL" : "< " + std::to_string(pick(15))) + ") e GROUP BY e.K";
        break;
      case 2:
        text = "SELECT DISTINCT e.N, e.M FROM (SELECT d.K, COUNT(*) AS N, MAX(d.K) AS M FROM " + inner + " GROUP BY d.K) e";
        break;
      default:
        text = "SELECT e.A, e.F FROM (SELECT y.A, z.F FROM R2 y " + std::string(chance(50) ? "LEFT JOIN" : "JOIN") +
               " R3 z ON y.D = z.D) e WHERE e.F IS NULL OR e.A < " + std::to_string(pick(12));
        break;
    }
    same(&g, text);
    orderBy(columns, &g);
    return g;
  }

  // A derived table of one integer column K drawn from one table, filtered.
  std::string keyOperand(int table, const char* alias) {
    std::vector<int> ints;
    const Source s{table, alias};
    for (int c = 0; c < width(s); c++)
      if (typeOf(s, c) == Type::Int) ints.push_back(c);
    const std::string col = column(s, ints[size_t(pick(int(ints.size())))]);
    std::string text = "SELECT " + col + " AS K FROM " + kShapes[table].name + " " + alias;
    if (chance(50)) text += " WHERE " + condition({s});
    return text;
  }

  // Derived tables of other shapes: a set operation, DISTINCT, a grouped
  // table on the NULL-extended side of an outer join (its counts become
  // NULL, not 0), and two grouped tables joined, full or not.
  Generated nested() {
    Generated g;
    std::string text;
    int columns = 0;
    if (chance(25)) return twoLevels();
    switch (pick(4)) {
      case 0: {
        static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
        const std::string op = kOps[pick(4)];
        const std::string inner = keyOperand(pick(3), "x") + op + keyOperand(pick(3), "w");
        if (chance(50)) {
          text = "SELECT d.K, COUNT(*) FROM (" + inner + ") d GROUP BY d.K";
          columns = 2;
        } else {
          text = "SELECT d.K, y.F FROM (" + inner + ") d " + (chance(50) ? "LEFT JOIN" : "JOIN") + " R3 y ON d.K = y.D";
          columns = 2;
        }
        break;
      }
      case 1: {
        text = "SELECT d.K, d.T FROM (SELECT DISTINCT x.A AS K, x.C AS T FROM R1 x" + whereClause({{0, "x"}}) + ") d" +
               (chance(50) ? " WHERE d.K > " + std::to_string(pick(10)) : std::string());
        columns = 2;
        break;
      }
      case 2: {
        static const char* const kJoins[] = {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
        text = "SELECT y.A, y.D, d.N, d.M FROM R2 y " + std::string(kJoins[pick(3)]) +
               " (SELECT x.D, COUNT(*) AS N, MAX(x.F) AS M FROM R3 x" + whereClause({{2, "x"}}) +
               " GROUP BY x.D) d ON y.D = d.D";
        if (chance(50)) text += std::string(" WHERE ") + (chance(50) ? "d.N IS NULL" : "d.N > 1 OR y.A < 3");
        columns = 4;
        break;
      }
      default: {
        // GROUP BY names select-list columns: the grouping column keeps its name.
        text = "SELECT d.A, d.N, e.N FROM (SELECT x.A, COUNT(*) AS N FROM R1 x" + whereClause({{0, "x"}}) +
               " GROUP BY x.A) d " + (chance(50) ? "FULL JOIN" : "JOIN") +
               " (SELECT w.A, COUNT(w.D) AS N FROM R2 w" + whereClause({{1, "w"}}) + " GROUP BY w.A) e ON d.A = e.A";
        columns = 3;
        break;
      }
    }
    same(&g, text);
    orderBy(columns, &g);
    return g;
  }

  // A query of expressions over joined tables, filtered by one or two
  // predicates.
  Generated expressions() {
    Generated g;
    std::vector<Source> sources;
    const std::string fromText = from(&sources, true);
    bool sqliteLacks = false;
    std::string items;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      const int what = pick(4);
      std::string item;
      if (what == 0) {
        const Source& s = sources[size_t(pick(int(sources.size())))];
        item = column(s, pick(width(s)));
      } else if (what == 1) {
        item = textExpression(sources, &sqliteLacks);
      } else if (chance(12)) {
        // A predicate's truth as a value: UNKNOWN falls to ELSE.
        item = "CASE WHEN " + predicate(sources, &sqliteLacks) + " THEN 1 " +
               (chance(50) ? "WHEN NOT (" + predicate(sources, &sqliteLacks) + ") THEN 0 " : "") + "ELSE -1 END";
      } else if (chance(10) && !columnOf(sources, Type::Number).empty()) {
        // NUMERIC arithmetic: SQLite would add binary fractions.
        static const char* const kForms[] = {"%n + %i", "%n * 2", "%n - 1.5", "%n * %i", "-%n + 0.25"};
        std::string form = kForms[pick(5)];
        const std::string n = columnOf(sources, Type::Number), i = intExpression(sources, &sqliteLacks, false, 2);
        for (size_t at; (at = form.find("%n")) != std::string::npos;) form.replace(at, 2, n);
        for (size_t at; (at = form.find("%i")) != std::string::npos;) form.replace(at, 2, i);
        item = "(" + form + ")";
        sqliteLacks = true;
      } else if (chance(15) && !columnOf(sources, Type::Number).empty()) {
        // An integer and a NUMERIC in one result: its type holds both.
        const std::string i = intExpression(sources, &sqliteLacks, false), n = columnOf(sources, Type::Number);
        item = chance(50) ? "COALESCE(" + i + ", " + n + ")"
                          : "CASE WHEN " + condition(sources) + " THEN " + i + " ELSE " + n + " END";
      } else {
        item = intExpression(sources, &sqliteLacks, false);
      }
      items += (i ? ", " : "") + item;
    }
    std::string where = whereClause(sources);
    const int predicates = pick(3);
    for (int i = 0; i < predicates; i++) {
      const std::string p = predicate(sources, &sqliteLacks);
      const std::string joined = i == 0 || chance(70) ? " AND " : " OR ";
      where += (where.empty() ? " WHERE " : joined) + p;
    }
    same(&g, std::string(chance(25) ? "SELECT DISTINCT " : "SELECT ") + items + " FROM " + fromText + where);
    if (sqliteLacks) g.sqlite.clear();
    orderBy(n, &g);
    return g;
  }

  // A set function over a column of the sources.
  Item aggregate(const std::vector<Source>& sources, bool* sqliteLacks) {
    const Source& s = sources[size_t(pick(int(sources.size())))];
    const int c = pick(width(s));
    const Type type = typeOf(s, c);
    const bool numeric = type != Type::Text;
    // A numeric argument is now and then an expression over the column.
    std::string col = column(s, c);
    if (numeric && chance(25)) {
      static const char* const kForms[] = {"(%s * 2)", "(%s + 1)", "COALESCE(%s, 1)", "(%s - %s)"};
      std::string form = kForms[pick(4)];
      for (size_t at; (at = form.find("%s")) != std::string::npos;) form.replace(at, 2, col);
      col = form;
    }
    if (chance(12)) return rarerAggregate(sources, col, type, sqliteLacks);
    switch (pick(numeric ? 9 : 6)) {
      case 0: return {"COUNT(*)", "COUNT(*)", Type::Int};
      case 5: {
        const std::string f = "COUNT(CASE WHEN " + condition(sources) + " THEN 1 END)";
        return {f, f, Type::Int};
      }
      case 1: return {"COUNT(" + col + ")", "COUNT(" + col + ")", Type::Int};
      case 2: return {"COUNT(DISTINCT " + col + ")", "COUNT(DISTINCT " + col + ")", Type::Int};
      case 3: return {"MIN(" + col + ")", "MIN(" + col + ")", type};
      case 4: return {"MAX(" + col + ")", "MAX(" + col + ")", type};
      case 6:
      case 7: {
        const std::string f = chance(25) ? "SUM(DISTINCT " + col + ")" : "SUM(" + col + ")";
        if (type == Type::Number) *sqliteLacks = true;
        return {f, f, type};
      }
      default:
        *sqliteLacks = true;
        return {"AVG(" + col + ")", "ROUND(AVG(" + col + "), " + (type == Type::Number ? "2" : "0") + ")", Type::Number};
    }
  }

  // Rarer set functions: DISTINCT in MIN, MAX and AVG, and set functions
  // over a CASE without ELSE (NULL for the rows it rejects), of texts too.
  Item rarerAggregate(const std::vector<Source>& sources, const std::string& col, Type type, bool* sqliteLacks) {
    const std::string when = "CASE WHEN " + condition(sources) + " THEN ";
    switch (pick(type == Type::Text ? 3 : 6)) {
      case 0: {
        const std::string f = (chance(50) ? "MIN(DISTINCT " : "MAX(DISTINCT ") + col + ")";
        return {f, f, type};
      }
      case 1: {
        const std::string f = (chance(50) ? "MAX(" : "MIN(") + when + col + " END)";
        return {f, f, type};
      }
      case 2: {
        const std::string f = "COUNT(DISTINCT " + when + col + " END)";
        return {f, f, Type::Int};
      }
      case 3: {
        const std::string f = "SUM(" + when + col + " END)";
        if (type == Type::Number) *sqliteLacks = true;
        return {f, f, type};
      }
      case 4: {
        const std::string f = "SUM(" + when + col + " ELSE 0 END)";
        if (type == Type::Number) *sqliteLacks = true;
        return {f, f, type};
      }
      default:
        *sqliteLacks = true;
        return {"AVG(DISTINCT " + col + ")", "ROUND(AVG(DISTINCT " + col + "), " + (type == Type::Number ? "2" : "0") + ")",
                Type::Number};
    }
  }

  // An expression over set functions: their difference, a count in a CASE,
  // under COALESCE, or a set function over a CASE.
  Item overSetFunctions(const std::vector<Source>& sources, bool* sqliteLacks) {
    Item a = aggregate(sources, sqliteLacks);
    if (a.type == Type::Text || a.ours != a.postgres) return a;
    const Item b = aggregate(sources, sqliteLacks);
    switch (pick(5)) {
      case 0:
        if (b.type == Type::Text || b.ours != b.postgres) return a;
        a.ours = a.postgres = "(" + a.ours + " - " + b.ours + ")";
        if (b.type == Type::Number) a.type = Type::Number;
        // SQLite would subtract binary fractions.
        if (a.type == Type::Number) *sqliteLacks = true;
        return a;
      case 1: {
        const std::string f = "CASE WHEN COUNT(*) > " + std::to_string(pick(5)) + " THEN " + a.ours + " ELSE -1 END";
        return {f, f, a.type};
      }
      case 2: return {"COALESCE(" + a.ours + ", -1)", "COALESCE(" + a.ours + ", -1)", a.type};
      case 3: return {"(" + a.ours + " * 2)", "(" + a.ours + " * 2)", a.type};
      default: {
        const std::string f = "SUM(CASE WHEN " + condition(sources) + " THEN 1 ELSE 0 END)";
        return {f, f, Type::Int};
      }
    }
  }

  // A condition on the groups: a count, or a set function over a grouping
  // column, NULL over a group without values. HAVING names select-list
  // columns by name only here; the peers are given the qualified column,
  // which a join may make ambiguous by name.
  Item havingCondition(const std::vector<std::string>& groups) {
    if (groups.empty() || chance(40)) {
      const std::string c = "COUNT(*) " + std::string(chance(50) ? "> " : "< ") + std::to_string(pick(6));
      return {c, c, Type::Int};
    }
    const std::string& col = groups[size_t(pick(int(groups.size())))];
    const std::string name = col.substr(col.find('.') + 1);
    const bool integer = name != "C" && name != "E" && name != "N";
    if (chance(25)) {
      // Set functions in an expression or against a subquery, and the
      // grouping column against a subquery.
      const std::string bound = std::to_string(pick(20));
      switch (pick(integer ? 5 : 2)) {
        case 0: return {"COUNT(*) > (SELECT COUNT(*) FROM R3 q WHERE q.F > " + bound + ")",
                        "COUNT(*) > (SELECT COUNT(*) FROM R3 q WHERE q.F > " + bound + ")", Type::Int};
        case 1: return {"COUNT(DISTINCT " + name + ") < 2", "COUNT(DISTINCT " + col + ") < 2", Type::Int};
        case 2: return {"SUM(" + name + ") > " + bound, "SUM(" + col + ") > " + bound, Type::Int};
        case 3: {
          const std::string in = (chance(30) ? " NOT IN" : " IN") + std::string(" (SELECT q.D FROM R3 q WHERE q.F < ") + bound + ")";
          return {name + in, col + in, Type::Int};
        }
        default: {
          const std::string test = (chance(50) ? " >= " : " < ") + std::to_string(pick(4));
          return {"MAX(" + name + ") - MIN(" + name + ") + COUNT(*)" + test,
                  "MAX(" + col + ") - MIN(" + col + ") + COUNT(*)" + test, Type::Int};
        }
      }
    }
    std::string f = chance(30) ? "COUNT(" : chance(50) ? "MAX(" : "MIN(", test;
    if (f == "COUNT(")
      test = (chance(50) ? " > " : " < ") + std::to_string(pick(6));
    else if (name == "C" || name == "E" || name == "N" || chance(20))
      test = chance(50) ? " IS NULL" : " IS NOT NULL";
    else
      test = (chance(50) ? " > " : " < ") + std::to_string(pick(20));
    return {f + name + ")" + test, f + col + ")" + test, Type::Int};
  }

  Generated grouped(bool byColumns) {
    Generated g;
    std::vector<Source> sources;
    const std::string fromText = from(&sources, true);
    std::vector<std::string> groups;
    if (byColumns) {
      const int n = 1 + pick(2);
      for (int i = 0; i < n; i++) {
        const Source& s = sources[size_t(pick(int(sources.size())))];
        const std::string col = column(s, pick(width(s)));
        // GROUP BY names select-list columns by name: one column per name.
        const std::string name = col.substr(col.find('.'));
        if (std::none_of(groups.begin(), groups.end(), [&](const std::string& g) { return g.substr(g.find('.')) == name; }))
          groups.push_back(col);
      }
    }
    bool sqliteLacks = false;
    std::vector<Item> items;
    for (const std::string& col : groups) items.push_back({col, col, Type::Int});
    const int aggregates = 1 + pick(3);
    for (int i = 0; i < aggregates; i++)
      items.push_back(chance(20) ? overSetFunctions(sources, &sqliteLacks) : aggregate(sources, &sqliteLacks));
    // A subquery per group, correlated with an integer grouping column.
    for (const std::string& col : groups) {
      const std::string name = col.substr(col.find('.') + 1);
      if (name == "C" || name == "E" || name == "N" || !chance(15)) continue;
      const std::string f = chance(50) ? "(SELECT COUNT(*) FROM R3 q WHERE q.D = " + col + ")"
                                       : std::string("(SELECT MAX(q.F) FROM R3 q WHERE q.D ") + (chance(50) ? "= " : "< ") + col + ")";
      items.push_back({f, f, Type::Int});
      break;
    }

    // DISTINCT applies to the groups.
    std::string ours = chance(20) ? "SELECT DISTINCT " : "SELECT ", postgres = ours;
    for (size_t i = 0; i < items.size(); i++) {
      ours += (i ? ", " : "") + items[i].ours;
      postgres += (i ? ", " : "") + items[i].postgres;
    }
    std::string tail = " FROM " + fromText + whereClause(sources);
    if (!groups.empty()) {
      tail += " GROUP BY ";
      for (size_t i = 0; i < groups.size(); i++) tail += (i ? ", " : "") + groups[i];
    }
    g.ours = ours + tail;
    g.postgres = postgres + tail;
    g.sqlite = sqliteLacks ? "" : g.ours;
    if (chance(30)) {
      Item having = havingCondition(groups);
      // Now and then two conditions, joined by AND or OR, or one negated.
      if (chance(25)) {
        const Item more = havingCondition(groups);
        const std::string op = chance(50) ? " AND " : " OR ";
        having.ours = "(" + having.ours + op + more.ours + ")";
        having.postgres = "(" + having.postgres + op + more.postgres + ")";
      } else if (chance(10)) {
        having.ours = "NOT (" + having.ours + ")";
        having.postgres = "NOT (" + having.postgres + ")";
      }
      g.ours += " HAVING " + having.ours;
      g.postgres += " HAVING " + having.postgres;
      if (!g.sqlite.empty()) g.sqlite += " HAVING " + having.postgres;
    }
    orderBy(int(items.size()), &g);
    return g;
  }

  // One operand of a set operation: a table that has columns of the types
  // asked for, those columns, perhaps a WHERE.
  // Now and then the operand is a VALUES list, DISTINCT, or its integer
  // columns are expressions, NULL or NUMERIC (the result's type holds both).
  std::string operand(const std::vector<Type>& types) {
    if (chance(8)) {
      std::string text = "VALUES ";
      const int rows = 1 + pick(3);
      for (int r = 0; r < rows; r++) {
        text += r ? ", (" : "(";
        for (size_t i = 0; i < types.size(); i++)
          text += (i ? ", " : "") + (types[i] == Type::Int ? std::to_string(pick(12)) : "'" + std::string(kTexts[pick(6)]) + "'");
        text += ")";
      }
      sqliteLacks_ = true;  // SQLite takes no ORDER BY after VALUES
      return text;
    }
    for (;;) {
      const Source s{pick(3), "x"};
      std::string text = chance(10) ? "SELECT DISTINCT " : "SELECT ";
      bool fits = true;
      for (size_t i = 0; i < types.size() && fits; i++) {
        std::vector<int> fit;
        for (int c = 0; c < width(s); c++)
          if (typeOf(s, c) == types[i] || (types[i] == Type::Int && typeOf(s, c) == Type::Number && chance(15)))
            fit.push_back(c);
        fits = !fit.empty();
        if (!fits) break;
        std::string col = column(s, fit[size_t(pick(int(fit.size())))]);
        if (types[i] == Type::Int && chance(10))
          col = chance(30) ? "CAST(NULL AS INT)" : chance(50) ? col + " + 1" : "COALESCE(" + col + ", 0)";
        text += (i ? ", " : "") + col;
      }
      if (fits) return text + " FROM " + kShapes[s.table].name + " x" + whereClause({s});
    }
  }

  // A set operation with CORRESPONDING [BY]: the operands' columns are
  // paired by name, in the left operand's order (or the BY list's). The
  // peers lack it and are given the common columns alone.
  Generated corresponding() {
    static const int kPairs[][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 0}, {1, 2}, {2, 1}};
    const int* pair = kPairs[pick(7)];
    auto columnsOf = [this](int table) {
      std::vector<std::string> names;
      for (const Column& c : kShapes[table].shape)
        if (chance(70)) names.push_back(c.name);
      if (names.empty()) names.push_back(kShapes[table].shape[0].name);
      std::shuffle(names.begin(), names.end(), random_);
      return names;
    };
    const std::vector<std::string> left = columnsOf(pair[0]), right = columnsOf(pair[1]);
    std::vector<std::string> common;
    for (const std::string& l : left)
      if (std::find(right.begin(), right.end(), l) != right.end()) common.push_back(l);
    if (common.empty()) return setOperation();
    std::vector<std::string> by;
    if (chance(40)) {
      for (const std::string& c : common)
        if (by.empty() || chance(50)) by.push_back(c);
      std::shuffle(by.begin(), by.end(), random_);
    }
    const std::vector<std::string>& paired = by.empty() ? common : by;
    auto list = [](const char* alias, const std::vector<std::string>& names) {
      std::string text;
      for (size_t i = 0; i < names.size(); i++) text += (i ? ", " : "") + std::string(alias) + "." + names[i];
      return text;
    };
    const std::string leftWhere = whereClause({{pair[0], "x"}}), rightWhere = whereClause({{pair[1], "y"}});
    static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
    const std::string op = kOps[pick(4)];
    std::string byList;
    for (size_t i = 0; i < by.size(); i++) byList += (i ? ", " : "") + by[i];
    Generated g;
    g.ours = "SELECT " + list("x", left) + " FROM " + kShapes[pair[0]].name + " x" + leftWhere + op + "CORRESPONDING " +
             (by.empty() ? "" : "BY (" + byList + ") ") + "SELECT " + list("y", right) + " FROM " + kShapes[pair[1]].name + " y" + rightWhere;
    g.postgres = "SELECT " + list("x", paired) + " FROM " + kShapes[pair[0]].name + " x" + leftWhere + op + "SELECT " +
                 list("y", paired) + " FROM " + kShapes[pair[1]].name + " y" + rightWhere;
    g.sqlite = g.postgres;
    orderBy(int(paired.size()), &g, false);
    return g;
  }

  Generated setOperation() {
    static const std::vector<std::vector<Type>> kSignatures = {
        {Type::Int}, {Type::Int, Type::Text}, {Type::Int, Type::Int}, {Type::Text}};
    const std::vector<Type>& types = kSignatures[size_t(pick(int(kSignatures.size())))];
    Generated g;
    const bool intersect = chance(30);
    bool sqliteLacks = false;
    sqliteLacks_ = false;
    std::string text = operand(types);
    if (chance(15)) {
      // A set operation in parentheses as the right operand: any operators
      // then mix, their order given. SQLite has no parentheses here.
      static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " EXCEPT ALL ", " INTERSECT ", " INTERSECT ALL "};
      text += std::string(kOps[pick(6)]) + "(" + operand(types) + kOps[pick(6)] + operand(types) + ")";
      g.ours = g.postgres = text;
      orderBy(int(types.size()), &g, false);
      return g;
    }
    const int more = 1 + (chance(30) ? 1 : 0);
    for (int i = 0; i < more; i++) {
      const bool all = chance(40);
      const char* op = intersect ? "INTERSECT" : chance(50) ? "UNION" : "EXCEPT";
      if (all && std::string(op) != "UNION") sqliteLacks = true;
      text += std::string(" ") + op + (all ? " ALL " : " ") + operand(types);
    }
    g.ours = g.postgres = text;
    g.sqlite = sqliteLacks || sqliteLacks_ ? "" : text;
    orderBy(int(types.size()), &g, false);
    return g;
  }

  std::mt19937 random_;
  std::vector<std::string> where_;
  int nullPercent_ = 12;
  std::vector<std::pair<std::string, std::string>> peerForms_;  // ours -> the peers' text
  int scale_;
  bool sqliteLacks_ = false;  // set by operand()
  std::vector<std::string> sortNames_;  // the select list's names, for orderBy
};

class ConformanceGenerator : public PeerRun {};

TEST_F(ConformanceGenerator, RandomQueriesAgreeWithPostgresAndSqlite) {
  const char* fixed = getenv("QV_SEED");
  const uint32_t seed = fixed ? uint32_t(strtoul(fixed, nullptr, 10)) : std::random_device{}();
  const char* wanted = getenv("QV_QUERIES");
  const int count = wanted ? atoi(wanted) : 2000;
  const double slow = getenv("QV_SLOW") ? atof(getenv("QV_SLOW")) : 0;
  // Said first, so that a run that hangs or crashes can be repeated.
  printf("seed %u (QV_SEED=%u repeats it)\n", seed, seed);
  fflush(stdout);
  Postgres postgres;
  if (!postgres.up()) GTEST_SKIP() << "PostgreSQL 15 could not be started from " << kPostgres;
  Generator generator(seed, getenv("QV_SCALE") ? std::max(1, atoi(getenv("QV_SCALE"))) : 1);
  const std::vector<Table> tables = generator.tables();
  Sqlite sqlite(tables);
  if (!sqlite.ok()) GTEST_SKIP() << "SQLite could not take the data";
  const std::string setup = loadTables(tables);
  // Indexes here only: the same queries are then read through index lists
  // where their conditions allow.
  if (getenv("QV_INDEXES"))
    for (const char* index : {"CREATE INDEX r1a ON R1 (A)", "CREATE INDEX r1c ON R1 (C)", "CREATE INDEX r2d ON R2 (D)",
                              "CREATE INDEX r2ae ON R2 (A, E)", "CREATE INDEX r3d ON R3 (D)"})
      ok(std::string(index) + "; COMMIT");
  std::vector<Generated> generated;
  std::vector<Query> forPostgres;
  for (int i = 0; i < count; i++) {
    generated.push_back(generator.query());
    forPostgres.push_back({generated.back().postgres, {}});
  }
  const auto began = std::chrono::steady_clock::now();
  const std::vector<std::vector<std::string>> pg = postgres.run(setup, forPostgres);
  ASSERT_EQ(pg.size(), generated.size()) << "psql answered for fewer queries; seed " << seed;
  const auto answered = std::chrono::steady_clock::now();
  int failures = 0, withSqlite = 0;
  for (size_t i = 0; i < generated.size() && failures < 10; i++) {
    const Generated& g = generated[i];
    auto shaped = [&g](std::vector<std::string> rows) {
      return g.ordered ? canonicalInOrder(std::move(rows)) : canonical(std::move(rows));
    };
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> ours = shaped(rows(g.ours));
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (slow > 0 && spent > slow) printf("slow, %.3f s: %s (%zu rows)\n", spent, g.ours.c_str(), ours.size());
    std::vector<std::pair<const char*, std::vector<std::string>>> peers = {{"postgres", shaped(pg[i])}};
    if (!g.sqlite.empty()) {
      peers.push_back({"sqlite", shaped(sqlite.rows(g.sqlite))});
      withSqlite++;
    }
    for (const auto& [peer, theirs] : peers) {
      if (ours == theirs) continue;
      size_t at = 0;
      while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) at++;
      ADD_FAILURE() << "seed " << seed << " (QV_SEED=" << seed << " repeats it), query " << i << ":\n  "
                    << (std::string(peer) == "postgres" ? g.postgres : g.sqlite) << "\n  ours: " << g.ours << "\n  "
                    << ours.size() << " rows here, " << theirs.size() << " from " << peer << (g.ordered ? ", in order" : "")
                    << "; first difference at row " << at << ": " << (at < ours.size() ? ours[at] : "-") << " / "
                    << (at < theirs.size() ? theirs[at] : "-");
      failures++;
    }
  }
  const auto done = std::chrono::steady_clock::now();
  printf("seed %u: %zu random queries compared with PostgreSQL 15 (%d also with SQLite %s); PostgreSQL %.1f s, "
         "ours and SQLite %.1f s\n",
         seed, generated.size(), withSqlite, sqlite3_libversion(), std::chrono::duration<double>(answered - began).count(),
         std::chrono::duration<double>(done - answered).count());
}

}  // namespace
}  // namespace qvquerytest
