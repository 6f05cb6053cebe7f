/*
 * Pins the numbers and names of compiled node kinds by comparing il2KindName with a table written
 * out by hand. The first test walks the table and then the numbers around and between its entries,
 * so that both a lost name and an unexpected one show up. The second test ties a selection of the
 * IL2Kind constants to the same names, which links the symbols used in code to the numbers in the
 * table. A kind that is added, renamed or renumbered within the tested range therefore needs its
 * table entry changed in the same step.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "IL2Kinds.h"

namespace {

// Pairs a number with the name expected for it. The number identifies the entry, while a name may
// repeat: 29 to 32 are all IL2ColumnDescr. The first test fills kind with literal numbers and the
// second with constants from the header.
struct KindCase {
  int kind;
  const char* name;
};

// Every named kind with its number, as the writers and readers of compiled
// nodes must agree on them.
const KindCase kKinds[] = {
    {1, "IL2List"}, {2, "IL2And"}, {3, "IL2Or"}, {4, "IL2OrList"}, {5, "IL2Not"}, {6, "IL2Exists"},
    {7, "IL2UniquePredicate"}, {8, "IL2IsTruthValue"}, {9, "IL2IsNull"}, {10, "IL2IsNotNull"},
    {11, "IL2QuantifiedComparison"}, {12, "IL2InAsExists"}, {13, "IL2Match"}, {14, "IL2Overlaps"},
    {16, "IL2Like"}, {17, "IL2InValueList"}, {18, "IL2BooleanComparison"}, {19, "IL2Comparison"},
    {20, "IL2RowSubqueryComparison"}, {21, "IL2NumericComparison"}, {22, "IL2RowComparison"},
    {23, "IL2CharacterComparison"}, {24, "IL2CircaDateComparison"}, {25, "IL2AnyTypeComparison"},
    {26, "IL2ViewTable"}, {27, "IL2TableDescr"}, {28, "IL2OuterReference"}, {29, "IL2ColumnDescr"},
    {30, "IL2ColumnDescr"}, {31, "IL2ColumnDescr"}, {32, "IL2ColumnDescr"}, {33, "IL2ColumnDefinition"},
    {34, "IL2CrossJoin"}, {35, "IL2Join"}, {39, "IL2Union"}, {40, "IL2Except"}, {41, "IL2Intersect"},
    {42, "IL2FromClause"}, {43, "IL2TableReference"}, {44, "IL2TableName"}, {45, "IL2Values"},
    {46, "IL2QuerySpec"}, {47, "IL2Select"}, {48, "IL2SelectDistinct"}, {49, "IL2SelectRows"},
    {50, "IL2GroupingColumn"}, {51, "IL2DataType"}, {52, "IL2SchemaTarget"}, {53, "IL2CharacterSet"},
    {54, "IL2Collation"}, {55, "IL2DomainUsage"}, {56, "IL2Translation"}, {57, "IL2BitLiteral"},
    {58, "IL2LargeObjectLiteral"}, {59, "IL2CharacterLiteral"}, {60, "IL2DateLiteral"},
    {61, "IL2TimeLiteral"}, {62, "IL2TimestampLiteral"}, {63, "IL2ExactLiteral"},
    {64, "IL2YearMonthIntervalValue"}, {65, "IL2YearMonthIntervalFields"},
    {66, "IL2DayTimeIntervalValue"}, {67, "IL2DayTimeIntervalFields"}, {68, "IL2BitAnd"},
    {69, "IL2BitOr"}, {70, "IL2Add"}, {71, "IL2Divide"}, {72, "IL2Multiply"}, {73, "IL2Subtract"},
    {74, "IL2DatePlusInterval"}, {75, "IL2TimePlusInterval"}, {76, "IL2TimestampPlusInterval"},
    {77, "IL2DayTimeIntervalSum"}, {78, "IL2YearMonthIntervalSum"}, {79, "IL2DateMinus"},
    {80, "IL2TimeMinus"}, {81, "IL2TimestampMinus"}, {82, "IL2DayTimeIntervalDifference"},
    {83, "IL2YearMonthIntervalDifference"}, {84, "IL2IntervalMultiply"}, {85, "IL2IntervalDivide"},
    {86, "IL2Modulo"}, {87, "IL2Insert"},
    {88, "IL2Null"}, {89, "IL2Default"}, {90, "IL2ObjectName"}, {91, "IL2PendingName"},
    {92, "IL2BitSubstring"}, {93, "IL2Substring"}, {94, "IL2Collate"}, {95, "IL2CreateDomain"},
    {96, "IL2CreateIndex"}, {97, "IL2CreateLocalTemporaryTable"}, {98, "IL2CreateGlobalTemporaryTable"},
    {99, "IL2CreateTable"}, {100, "IL2CreatePseudoTable"}, {101, "IL2PseudoSource"},
    {102, "IL2CreateSchema"}, {103, "IL2SelectUnique"}, {104, "IL2CreateView"},
    {106, "IL2DomainConstraintDef"}, {107, "IL2CheckDef"}, {108, "IL2Commit"}, {109, "IL2Rollback"},
    {110, "IL2DomainValue"}, {111, "IL2ConstraintDef"}, {112, "IL2SelectEnd"}, {113, "IL2SelectStart"},
    {114, "IL2ItemEnd"}, {115, "IL2ItemStart"}, {116, "IL2SetFunctionMark"}, {117, "IL2SetFunction"},
    {118, "IL2Average"}, {119, "IL2SetUnique"}, {120, "IL2SetUniqueReplication"},
    {121, "IL2PrimaryKeyDef"}, {122, "IL2UniqueDef"}, {123, "IL2ReferencesDef"}, {125, "IL2ConstraintRef"},
    {126, "IL2BooleanLiteral"}, {127, "IL2DropIndex"}, {128, "IL2DropUser"}, {129, "IL2RenameColumn"},
    {130, "IL2RenameTable"}, {131, "IL2Delete"}, {132, "IL2Update"}, {133, "IL2SetCatalog"},
    {134, "IL2SetConstraints"}, {135, "IL2SetPrepareTable"}, {136, "IL2SetPreserveTable"},
    {137, "IL2SetSchema"}, {138, "IL2SetTableCache"}, {139, "IL2SetDopeCache"}, {140, "IL2SetTransaction"},
    {141, "IL2SetWriteSQL"}, {142, "IL2SwitchToNewSQLLog"}, {143, "IL2Abs"}, {144, "IL2Sign"},
    {145, "IL2Negate"}, {146, "IL2Passwd"}, {147, "IL2CurrentCatalog"}, {148, "IL2CurrentSchema"},
    {149, "IL2CurrentUser"}, {150, "IL2SessionUser"}, {151, "IL2SystemUser"}, {152, "IL2AddColumn"},
    {153, "IL2AddDomainConstraint"}, {154, "IL2AddTableConstraint"}, {155, "IL2CreateUser"},
    {156, "IL2DropColumn"}, {157, "IL2DropColumnDefault"}, {158, "IL2DropDomain"},
    {159, "IL2DropDomainConstraint"}, {160, "IL2DropDomainDefault"}, {161, "IL2DropSchema"},
    {162, "IL2DropTableConstraint"}, {163, "IL2DropTable"}, {164, "IL2DropView"},
    {165, "IL2SetColumnDefault"}, {166, "IL2SetColumnMatch"}, {167, "IL2AlterUserDefaultSchema"},
    {168, "IL2SetDomainDefault"}, {169, "IL2SortKey"}, {170, "IL2KeyColumns"}, {171, "IL2CreateCollation"},
    {172, "IL2TranslationCollation"}, {173, "IL2ExternalCollation"}, {174, "IL2ReverseCollation"},
    {175, "IL2CreateTranslation"}, {176, "IL2ExternalTranslation"}, {177, "IL2TableConstraints"},
    {178, "IL2CheckConstraint"}, {179, "IL2KeyConstraint"}, {180, "IL2ForeignKey"}, {181, "IL2Cast"},
    {182, "IL2BitConcatenation"}, {183, "IL2Concatenation"}, {184, "IL2Privilege"}, {185, "IL2Grant"},
    {186, "IL2GrantOnTable"}, {187, "IL2RevokeOnTable"}, {188, "IL2Revoke"},
    {191, "IL2ApproximateLiteral"}, {192, "IL2BitLength"}, {193, "IL2CharacterLength"},
    {194, "IL2OctetLength"}, {195, "IL2Position"}, {196, "IL2Translate"}, {198, "IL2Trim"},
    {200, "IL2SetNames"}, {201, "IL2SetSessionAuthorization"}, {202, "IL2SetTimeZone"},
    {203, "IL2SimpleCase"}, {204, "IL2When"}, {205, "IL2Case"}, {206, "IL2Nullif"}, {207, "IL2Coalesce"},
    {215, "IL2LocalTimeZone"}, {216, "IL2AtTimeZone"}, {217, "IL2TimeZoneData"},
    {222, "IL2DeclareLocalTemporaryTable"}, {226, "IL2DropCollation"}, {228, "IL2CurrentDate"},
    {229, "IL2CurrentTime"}, {230, "IL2CurrentTimestamp"}, {231, "IL2Extract"},
    {232, "IL2PositionedUpdate"}, {233, "IL2ImportOption"}, {234, "IL2PositionedDelete"},
    {240, "IL2String"}, {241, "IL2BitString"}, {242, "IL2WriteBackup"}, {243, "IL2InsertFromFile"},
    {244, "IL2InsertFromInput"}, {245, "IL2WriteTable"}, {246, "IL2WriteUser"}, {247, "IL2ServerName"},
    {248, "IL2SelectPrimaryKey"}, {249, "IL2CreateGroup"}, {250, "IL2DropGroup"},
    {251, "IL2AddGroupMember"}, {252, "IL2DropGroupMember"}, {253, "IL2SetDefaultGroup"},
    {254, "IL2SetDefaultPrivileges"}, {255, "IL2UpdateRowPrivileges"}, {256, "IL2UpdateRowGroup"},
    {257, "IL2UpdateRowUser"}, {258, "IL2RowUser"}, {259, "IL2RowGroup"}, {260, "IL2RowPrivileges"},
    {261, "IL2SetIndexPreserve"}, {262, "IL2SetPrepareIndex"}, {263, "IL2SetIndexCache"},
    {264, "IL2ExtractCollation"}, {265, "IL2ExtractDomain"}, {266, "IL2ExtractSchema"},
    {267, "IL2ExtractTable"}, {268, "IL2ExtractDatabase"}, {270, "IL2ExtractLocking"},
    {271, "IL2ExtractTransaction"}, {272, "IL2ExtractTransactionLogs"}, {273, "IL2ExtractTranslation"},
    {274, "IL2ExtractView"}, {275, "IL2ExtractUsage"}, {276, "IL2AlterUserPassword"},
    {277, "IL2SetPasswd"}, {278, "IL2SetDatabaseId"}, {279, "IL2SetDatabaseTransaction"},
    {280, "IL2SetDescribeTransaction"}, {281, "IL2WriteAll"}, {282, "IL2WriteAllOptions"},
    {283, "IL2DeclareCursor"}, {284, "IL2OpenCursor"}, {285, "IL2CloseCursor"}, {286, "IL2DropCursor"},
    {287, "IL2Fetch"}, {288, "IL2CreateFunction"}, {289, "IL2CreateProcedure"}, {290, "IL2Procedure"},
    {291, "IL2Function"}, {292, "IL2RoutineParameter"}, {293, "IL2CallFunction"},
    {294, "IL2CallProcedure"}, {295, "IL2DropFunction"}, {296, "IL2DropProcedure"},
    {297, "IL2ExtractProcedure"}, {298, "IL2ExtractFunction"}, {299, "IL2GrantOnRoutine"},
    {300, "IL2RevokeOnRoutine"}, {301, "IL2SessionVariable"}, {302, "IL2DeclareVariables"},
    {303, "IL2Return"}, {304, "IL2SetVariable"}, {305, "IL2AlterColumn"}, {306, "IL2SelectInto"},
    {307, "IL2If"}, {308, "IL2While"}, {309, "IL2Block"}, {310, "IL2SetCommit"},
    {311, "IL2SetCheckOnAddConstraint"}, {312, "IL2SetDescribeSelect"}, {313, "IL2RowIndex"},
    {314, "IL2RowIndexEquals"}, {315, "IL2RowIndexIn"}, {316, "IL2ExecuteImmediate"}, {317, "IL2Execute"},
    {318, "IL2Prepare"}, {319, "IL2DropStatement"}, {320, "IL2RoutineHeader"}, {321, "IL2SetMaxFetchSize"},
    {322, "IL2SetSQLInUsage"}, {326, "IL2Satisfies"}, {327, "IL2Rank"}, {328, "IL2Details"},
    {329, "IL2CreateTransactionLog"}, {330, "IL2DropTransactionLog"},
    {331, "IL2SwitchToNewTransactionLog"}, {332, "IL2SwitchToNewDatabaseLog"},
    {333, "IL2SetTransactionLogLimit"}, {334, "IL2SetTransactionMax"},
    {335, "IL2UpdateBlackAndWhiteCache"}, {336, "IL2DropBusyAction"}, {337, "IL2DropConnection"},
    {338, "IL2NewUid"}, {339, "IL2TestAndSetLocking"}, {340, "IL2SetPositionOfErrors"},
    {341, "IL2SetConnectionMax"}, {342, "IL2SetCopySQLLogToConsole"}, {357, "IL2Sample"},
    {358, "IL2DropTableEncryption"}, {359, "IL2SetTableEncryption"}, {360, "IL2UsingArgument"},
    {361, "IL2DropVariables"}, {362, "IL2BackupSize"}, {363, "IL2SetReturnCompletionCondition"},
    {364, "IL2SetReturnMetaData"}, {365, "IL2Identity"}, {368, "IL2ConnectBy"}, {369, "IL2Prior"},
    {370, "IL2RestoreFromBackup"}, {376, "IL2ExtractTrigger"}, {377, "IL2ColumnGiven"}, {378, "IL2Circa"},
};

// Works in two passes. The first requires the listed name for each entry and records its number;
// the second requires a null name for the numbers from -1 to 379 that were not recorded. The
// highest entry is 378, so the range reaches one past the table at the top and covers -1 and 0 at
// the bottom, besides gaps such as 15, 36 to 38 and 105.
TEST(CompiledNodeKinds, EveryKindHasItsNumberAndName) {
  // Collects the numbers of the table, so the gaps need no list of their own that would have to be
  // kept in step with it.
  std::set<int> named;
  for (const KindCase& c : kKinds) {
    // Adds the number to the message of a failure inside this loop body, since the two checks
    // below do not print it themselves.
    SCOPED_TRACE(c.kind);
    // A missing name ends the whole test here, so the second pass does not run on a set that is
    // only partly filled.
    ASSERT_NE(il2KindName(c.kind), nullptr);
    // Compares the characters, not the pointers. A mismatch is recorded and the loop goes on, so
    // one run lists the wrong names up to the first missing one.
    EXPECT_STREQ(il2KindName(c.kind), c.name);
    // Reached even when the name was wrong, so a misnamed kind is reported once and not a second
    // time as a number that should have no name.
    named.insert(c.kind);
  }
  // Numbers outside the catalogue have no name, so a reader can tell a
  // damaged or foreign node from a known one.
  for (int kind = -1; kind <= 379; kind++) {
    // For 15 the count is 0 and the name must be null; for 16, which is IL2Like, the count is 1
    // and the number is skipped because the first pass has dealt with it.
    if (!named.count(kind)) {
      // The trace of the first loop ended with its body, so the number has to be added to the
      // message here.
      EXPECT_EQ(il2KindName(kind), nullptr) << kind;
    }
  }
}

// Goes from a constant through il2KindName to a name, so no number is written here. Together with
// the table this fixes the value within the tested range: IL2KindInsert has to be 87, as that is
// the one entry called IL2Insert.
TEST(CompiledNodeKinds, ConstantsMatchTheirNames) {
  // The constant's own name is no guide to the node's name: IL2KindType goes with IL2DataType and
  // IL2KindBitValue with IL2BitString. IL2KindTableColumnDescr is matched by name alone, and as
  // four numbers share IL2ColumnDescr, this row holds for any value from 29 to 32.
  const KindCase constants[] = {
      {IL2KindInsert, "IL2Insert"},         {IL2KindTableConstraints, "IL2TableConstraints"},
      {IL2KindCirca, "IL2Circa"},           {IL2KindExactLiteral, "IL2ExactLiteral"},
      {IL2KindType, "IL2DataType"},         {IL2KindList, "IL2List"},
      {IL2KindString, "IL2String"},         {IL2KindBitValue, "IL2BitString"},
      {IL2KindCallProcedure, "IL2CallProcedure"}, {IL2KindTableColumnDescr, "IL2ColumnDescr"},
  };
  // A null name counts as a mismatch in EXPECT_STREQ and does not crash, so no separate null check
  // is needed and the remaining constants are still compared.
  for (const KindCase& c : constants) EXPECT_STREQ(il2KindName(c.kind), c.name) << c.kind;
}

}  // namespace
