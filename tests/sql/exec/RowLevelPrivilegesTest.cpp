// Row-level privileges on a database that keeps them: the action test of a
// row's descriptor for its owner, its group, everybody and _SYSTEM, the
// descriptor of a new row, the group statements, and keys a descriptor
// cannot hold.
#include "PrivilegeFixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "QVCheckSchemas.h"
#include "QVParseSupport.h"
#include "QVRowLevelPrivileges.h"

namespace {

using qvprivtest::PrivilegeTest;

// Answers 1 for every database, so through kServer row privileges count as kept here whatever is
// asked about.
int32_t rowPrivilegesOn(const void*) { return 1; }

// Packs a descriptor word by hand, so expectations do not rest on the code under test: the owner
// in the upper 16 bits, the group from bit 9, the three action sets below it. Owner 5 with group 3
// gives 5 << 16 | 3 << 9 = 329216 before any actions. Nothing is masked: group 128 would shift to
// 65536, the lowest bit of the owner.
uint32_t descriptor(int32_t owner, int32_t group, int32_t ownerActions, int32_t groupActions, int32_t world) {
  return uint32_t(owner) << 16 | uint32_t(group) << 9 | uint32_t(world) << QVROW_SHIFT_OTHERS |
         uint32_t(groupActions) << QVROW_SHIFT_GROUP | uint32_t(ownerActions);
}

// DAVE is the only one of the three users put in group G, so CAROL stands for an owner, DAVE for a
// member and ERIN for everybody else.
class RowLevelPrivilegesTest : public PrivilegeTest {
 protected:
  RowLevelPrivilegesTest() {
    // The flag is a global of the process; the destructor puts the old value back so that later
    // tests do not inherit row privileges.
    saved_ = qvsrvRowLevelPrivileges;
    qvsrvRowLevelPrivileges = 1;
    // Static, because its address is handed over and has to outlive this constructor.
    static const QVCatalogueServer kServer = {qvdeftest::storageKind, rowPrivilegesOn};
    qvcatSetServer(&kServer);
    qviswSetQueryChecks(nullptr);  // the real query checks: INSERT and SELECT run
    ok("CREATE TABLE R (A INTEGER); CREATE USER CAROL; CREATE USER DAVE; CREATE USER ERIN; COMMIT");
    ok("CREATE GROUP G; COMMIT");
    ok("ALTER GROUP G ADD USER DAVE; COMMIT");
    group_ = groupKey("G");
  }
  ~RowLevelPrivilegesTest() override { qvsrvRowLevelPrivileges = saved_; }

  // Yields QVCAT_NONE when no such group exists, which the tests use as proof of a drop or a
  // refused CREATE. The key is copied out before the row is released.
  int32_t groupKey(const char* name) {
    transaction();
    QVTRow* r = qvcatRowByName(context, qvcatTableId(context, QVBT_GROUPS), name, 0);
    const int32_t key = qvcatIntColumn(r, 0);
    if (r) qvtReleaseRow(r);
    return key;
  }
  // The id qvtOpenTable takes comes from column 7 of R's catalogue row; it is not the key that
  // tableKey gives to qvrprvBuildDefaultDescr.
  uint32_t storage() {
    QVTRow* table = tableRow("R");
    const int32_t id = qvcatIntColumn(table, 7);
    if (table) qvtReleaseRow(table);
    return uint32_t(id);
  }
  // A row of R with the descriptor, committed when the session changes.
  void storeRow(uint32_t word) {
    QVTTableHandle* handle = qvtOpenTable(transaction(), storage(), 1);
    ASSERT_NE(handle, nullptr);
    QVTRow* row = qvtInsertRow(handle);
    ASSERT_NE(row, nullptr);
    // The descriptor is the row's extra word 0 and has to be set before qvtEndRowUpdate completes
    // the row. Writing it directly lets a test choose any owner and actions without going through
    // INSERT's defaults.
    EXPECT_TRUE(qvtSetRowExtra(row, 0, word));
    EXPECT_TRUE(qvtEndRowUpdate(row));
    rowId_ = qvtRowId(row);
    // rowId_ names just the last row stored, while ids_ keeps them all in order of insertion.
    ids_.push_back(rowId_);
    qvtReleaseRow(row);
  }
  // That row, read in the current session's transaction (retained).
  QVTRow* stored() {
    QVTTableHandle* handle = qvtOpenTable(transaction(), storage(), 0);
    return handle ? qvtFetchRow(handle, rowId_) : nullptr;
  }
  // Asks for the named user, who need not be the session's. The row is fetched anew each time
  // because as() changes the session between calls.
  bool allowed(const char* user, int32_t action) {
    QVTRow* row = stored();
    EXPECT_NE(row, nullptr);
    const bool ok = row && qvrprvActionIsOK(context, row, userKey(user), action) == 1;
    if (row) qvtReleaseRow(row);
    return ok;
  }
  // A row that cannot be fetched gives 0, which fails the comparisons with a real owner or group.
  uint32_t wordOf(uint32_t id) {
    QVTTableHandle* handle = qvtOpenTable(transaction(), storage(), 0);
    QVTRow* row = handle ? qvtFetchRow(handle, id) : nullptr;
    const uint32_t word = row ? qvtRowExtra(row, 0) : 0;
    if (row) qvtReleaseRow(row);
    return word;
  }
  uint32_t rowId_ = 0;
  std::vector<uint32_t> ids_;
  int32_t saved_ = 0, group_ = 0;
};

TEST_F(RowLevelPrivilegesTest, OwnerGroupEverybodyAndSystem) {
  // Group members get SELECT and everybody gets nothing, so DAVE may read but not update, and ERIN
  // may not even read.
  storeRow(descriptor(userKey("CAROL"), group_, QVROW_ALL, QVROW_SELECT, 0));
  const struct {
    const char* user;
    int32_t action;
    int allowed;
  } cases[] = {
      {"CAROL", QVROW_DELETE, 1}, {"DAVE", QVROW_SELECT, 1},  {"DAVE", QVROW_UPDATE, 0},
      {"ERIN", QVROW_SELECT, 0},  {"_SYSTEM", QVROW_DELETE, 0},  // as a user, not as the session's
  };
  // The session must not be _SYSTEM's here, since that alone allows every action asked for and
  // would hide the descriptor's answer.
  as("ERIN");
  for (const auto& c : cases) EXPECT_EQ(allowed(c.user, c.action), c.allowed == 1) << c.user << c.action;
  as("_SYSTEM");
  EXPECT_TRUE(allowed("ERIN", QVROW_DELETE));  // the session is _SYSTEM's
}

TEST_F(RowLevelPrivilegesTest, WorldActionsAndTheFullDescriptor) {
  storeRow(descriptor(userKey("CAROL"), group_, 0, 0, QVROW_SELECT));
  as("ERIN");
  EXPECT_TRUE(allowed("ERIN", QVROW_SELECT));
  // Owning the row is not enough: CAROL's own action set is empty, and everybody's holds only
  // SELECT.
  EXPECT_FALSE(allowed("CAROL", QVROW_UPDATE));
}

TEST_F(RowLevelPrivilegesTest, DefaultDescriptors) {
  const int32_t table = tableKey("R");
  const int32_t carol = userKey("CAROL");
  as("CAROL");
  // No defaults row, no default group: everything to everybody.
  EXPECT_EQ(qvrprvBuildDefaultDescr(context, table), uint32_t(carol) << 16 | QVROW_ALL_ACTIONS);
  as("_SYSTEM");
  ok("ALTER TABLE R SET DEFAULT PRIVILEGES (USER =*, GROUP =*) USER CAROL; ALTER USER CAROL SET DEFAULT GROUP G");
  // GROUP is not named this time, so the group's actions fall back to none, while the group key
  // still comes from CAROL's default group. The count of 1 below shows that no second defaults row
  // was added.
  ok("ALTER TABLE R SET DEFAULT PRIVILEGES (USER =*) USER CAROL");  // the same row changes
  as("CAROL");
  EXPECT_EQ(qvrprvBuildDefaultDescr(context, table), descriptor(carol, group_, QVROW_ALL, 0, 0));
  EXPECT_EQ(count(QVBT_ROW_PRIVILEGE_DEFAULTS, carol, 0), 1u);
}

TEST_F(RowLevelPrivilegesTest, GroupStatements) {
  EXPECT_EQ(count(QVBT_GROUP_MEMBERS, group_, 0), 1u);
  EXPECT_EQ(run("ALTER GROUP G DROP USER ERIN"), std::vector<int>{QVERR_NOT_MEMBER});
  ok("ALTER GROUP G DROP USER DAVE; COMMIT");
  EXPECT_EQ(count(QVBT_GROUP_MEMBERS, group_, 0), 0u);
  ok("ALTER GROUP G ADD USER ERIN; DROP GROUP G CASCADE; COMMIT");
  EXPECT_EQ(groupKey("G"), QVCAT_NONE);
  // group_ still holds the dropped group's key, so this finds membership rows that the cascade
  // left behind.
  EXPECT_EQ(count(QVBT_GROUP_MEMBERS, group_, 0), 0u);
}

// CAROL owns the first two rows, DAVE the third (which everybody may see).
TEST_F(RowLevelPrivilegesTest, UpdateSetUserStopsAtTheFirstForeignRow) {
  const int32_t carol = userKey("CAROL"), dave = userKey("DAVE"), erin = userKey("ERIN");
  for (int32_t owner : {carol, carol, dave}) storeRow(descriptor(owner, 0, QVROW_ALL, 0, QVROW_SELECT));
  as("CAROL");
  context->returnMetaData = 1;
  EXPECT_EQ(run("UPDATE \"_SYSTEM\".R SET USER ERIN"), std::vector<int>{QVERR_NOT_ROW_OWNER});
  // Two rows were changed before DAVE's, the third, stopped the statement.
  EXPECT_NE(last_.replies.find("$rows=2$stmt=UPDATE"), std::string::npos) << last_.replies;
  as("_SYSTEM");
  context->returnMetaData = 1;
  ok("UPDATE R SET GROUP G; UPDATE R SET PRIVILEGES (USER =*); COMMIT");
  EXPECT_NE(last_.replies.find("$rows=3$stmt=UPDATE"), std::string::npos) << last_.replies;
  // The mask cuts off the owner. SET GROUP and SET PRIVILEGES each leave the other's bits alone,
  // and everybody's earlier SELECT is gone.
  for (uint32_t id : ids_) EXPECT_EQ(wordOf(id) & 0xFFFF, uint32_t(group_) << 9 | QVROW_ALL) << id;
  ok("UPDATE R SET USER ERIN; COMMIT");
  for (uint32_t id : ids_) EXPECT_EQ(wordOf(id) >> 16, uint32_t(erin)) << id;
}

// New rows carry their inserter's descriptor; a SELECT shows a user the
// rows whose SELECT action he has.
TEST_F(RowLevelPrivilegesTest, InsertedRowsAndWhatASelectSees) {
  // The table privileges go to PUBLIC so that only the row descriptors decide what each user sees.
  ok("GRANT SELECT, INSERT ON R TO PUBLIC; ALTER TABLE R SET DEFAULT PRIVILEGES (USER =*) USER DAVE; COMMIT");
  as("CAROL");
  ok("INSERT INTO \"_SYSTEM\".R VALUES (1); COMMIT");  // no defaults: 511
  as("DAVE");
  ok("INSERT INTO \"_SYSTEM\".R VALUES (2); COMMIT");  // only DAVE's own
  const struct {
    const char* user;
    std::vector<std::string> rows;
  } cases[] = {
      {"ERIN", {"1"}},
      {"DAVE", {"1", "2"}},
      {"_SYSTEM", {"1", "2"}},
  };
  for (const auto& c : cases) {
    as(c.user);
    run("SELECT A FROM \"_SYSTEM\".R");
    ASSERT_EQ(last_.status, "00000") << c.user << " " << (last_.tuples.empty() ? "" : last_.tuples[0]);
    std::vector<std::string> rows = last_.results.empty() ? std::vector<std::string>{} : last_.results.back();
    // The SELECT has no ORDER BY, so the rows are sorted before they are compared.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows) << c.user;
  }
  as("_SYSTEM");
  QVTTableHandle* handle = qvtOpenTable(transaction(), storage(), 0);
  ASSERT_NE(handle, nullptr);
  QVTScan scan{};
  std::vector<uint32_t> words;
  for (QVTRow* row = qvtFirstRow(&scan, handle); row; row = qvtNextRow(&scan)) {
    words.push_back(qvtRowExtra(row, 0));
    qvtReleaseRow(row);
  }
  std::sort(words.begin(), words.end());
  // The expected list is not sorted itself: CAROL's word comes first because she was created
  // before DAVE and the owner key fills the high bits.
  EXPECT_EQ(words, (std::vector<uint32_t>{uint32_t(userKey("CAROL")) << 16 | QVROW_ALL_ACTIONS,
                                          descriptor(userKey("DAVE"), 0, QVROW_ALL, 0, 0)}));
}

// A group key above 127 would land in another group's field.
TEST_F(RowLevelPrivilegesTest, KeysADescriptorCannotHoldAreRefused) {
  int refusedAt = -1;
  // 200 tries are more than the 127 keys that fit, so a refusal must come. Its exact number is not
  // checked, as G already holds a key.
  for (int i = 1; i <= 200 && refusedAt < 0; i++) {
    const std::string name = "G" + std::to_string(i);
    run("CREATE GROUP " + name + "; COMMIT");
    if (last_.status != "00000") {
      refusedAt = i;
      ASSERT_EQ(last_.tuples.size(), 1u);
      EXPECT_NE(last_.tuples[0].find("group keys above 127"), std::string::npos) << last_.tuples[0];
      EXPECT_EQ(groupKey(name.c_str()), QVCAT_NONE);
    } else {
      EXPECT_LE(groupKey(name.c_str()), QVROW_MAX_GROUP_KEY);
    }
  }
  EXPECT_GT(refusedAt, 0);
}

}  // namespace
