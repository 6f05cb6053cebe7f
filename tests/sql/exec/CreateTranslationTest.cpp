// CREATE TRANSLATION: the row of each kind of source and the creator's
// USAGE.
#include <gtest/gtest.h>

#include "DefinitionFixture.h"

namespace {

using qvdeftest::DefinitionTest;

// Creates one translation from each kind of source, then reads back its catalog row and the usage
// privileges stored under that row's key. The statements depend on their order: HEIR takes SAME as
// its source, and the closing repeat of SAME needs the first one to exist.
class CreateTranslationTest : public DefinitionTest {
 protected:
  // The caller releases the row with qvtReleaseRow. Names are given in upper case, so what was
  // created as same is found as SAME.
  QVTRow* translation(const char* name) {
    transaction();
    return qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TRANSLATIONS), schema_, name);
  }
};

TEST_F(CreateTranslationTest, EachSourceKind) {
  ok("CREATE TRANSLATION same FOR SQL_TEXT TO SQL_TEXT FROM IDENTITY");
  ok("CREATE TRANSLATION outside FOR SQL_TEXT TO SQL_TEXT FROM EXTERNAL ('upper')");
  ok("CREATE TRANSLATION heir FOR SQL_TEXT TO SQL_TEXT FROM same");
  const struct {
    const char* name;
    const char* kind;
    const char* external;
    const char* base;  // null: none
  } cases[] = {
      {"SAME", "IDENTITY", "<null>", nullptr},
      {"OUTSIDE", "EXTERNAL", "upper", nullptr},
      {"HEIR", "INHERITED", "<null>", "SAME"},
  };
  for (const auto& c : cases) {
    QVTRow* row = translation(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(qvcatIntColumn(row, 1), catalog_) << c.name;
    EXPECT_EQ(qvcatIntColumn(row, 4), set_) << c.name;
    EXPECT_EQ(qvcatIntColumn(row, 5), set_) << c.name;
    EXPECT_EQ(text(row, 6), c.kind) << c.name;
    EXPECT_EQ(text(row, 7), c.external) << c.name;
    QVTRow* base = c.base ? translation(c.base) : nullptr;
    // For HEIR, column 8 must hold the key in column 0 of SAME's row; the other two must hold
    // QVCAT_NONE.
    EXPECT_EQ(qvcatIntColumn(row, 8), c.base ? qvcatIntColumn(base, 0) : QVCAT_NONE) << c.name;
    if (base) qvtReleaseRow(base);
    // The creator may use it and pass it on.
    std::vector<QVTRow*> usage = rows(QVBT_USAGE_PRIVILEGES, qvcatIntColumn(row, 0), 0);
    // Privilege rows of other object types are skipped, and a second TRANSLATION row would fail
    // the count just as a missing one does.
    int found = 0;
    for (QVTRow* u : usage)
      if (text(u, 6) == "TRANSLATION") {
        found++;
        EXPECT_EQ(qvcatIntColumn(u, 2), system_) << c.name;
        EXPECT_EQ(text(u, 7), "YES") << c.name;
      }
    EXPECT_EQ(found, 1) << c.name;
    release(usage);
    qvtReleaseRow(row);
  }
  // A name already taken is refused with 306 alone.
  EXPECT_EQ(run("CREATE TRANSLATION same FOR SQL_TEXT TO SQL_TEXT FROM IDENTITY"), (std::vector<int>{306}));
}

}  // namespace
