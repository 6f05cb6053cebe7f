// Cursor steps shared by the search, insertion and removal modules of the
// disk B-tree (IOBTree.h states the contract; the file's mutex is held).
#pragma once

#include "IOBTreePages.h"

void ioInitCursor(IOBTCursor* cursor, IOFile* file, uint8_t* valueBuffer);
void ioPushPage(IOBTCursor* cursor, IOBTPage* page);
void ioPopPage(IOBTCursor* cursor);
// The current value inside its page, or null.
const uint8_t* ioCurrentValue(IOBTCursor* cursor);
// Copies the current value and takes the file's stamp.
void ioRefresh(IOBTCursor* cursor);
// Places the cursor on the first value not below key; true when equal.
bool ioSearch(IOBTCursor* cursor, void* compareArgument, const void* key);
bool iobtStep(IOBTCursor* cursor);
bool iobtStepBack(IOBTCursor* cursor);
bool iobtRevalidate(IOBTCursor* cursor);
// Pops to the nearest node position with a value after its son and stands
// on it; false (stack emptied) when there is none.
bool climbToNextValue(IOBTCursor* cursor);
