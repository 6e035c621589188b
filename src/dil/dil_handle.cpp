// Handles: the information device has one fixed handle, every board one
// fixed handle made from its index, so any caller gets the same value for
// the same board.
#include "dil/dil.h"

int dil_handle_decode(int handle, int *index) {
  if (handle == QUILLBEAM_INFO_HANDLE) return 1;
  // Only four bits of index fit: every other bit must be that of the handle
  // pattern, so values with bits above bit 15 are refused too.
  const int board = static_cast<int>((static_cast<unsigned>(handle) >> 4) & 0xFu);
  if (handle != QUILLBEAM_BOARD_HANDLE(board)) return -QUILLBEAM_EINVAL;
  if (index) *index = board;
  return 0;
}
