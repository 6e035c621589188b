// The board identification table and the region table.
#include "board/board.h"

// A row with a null model ends the table.
constexpr board_ident_row qor_board_ident_table[] = {
    {DEV_MODEL, 0x10B5, 0x9056, 0x10B5, 0x3460, 22},
    {nullptr, 0, 0, 0, 0, 0},
};
static_assert(sizeof qor_board_ident_table / sizeof qor_board_ident_table[0] == 2);

// Region 0 (the bridge's own registers) is mapped but closed to the
// register write commands; region 2 (the board's registers) is mapped and
// writable; the others are left alone.
constexpr board_region_row qor_board_region_table[6] = {
    {1, 0, 0}, // BAR0
    {0, 0, 0}, // BAR1
    {1, 0, 1}, // BAR2
    {0, 0, 0}, // BAR3
    {0, 0, 0}, // BAR4
    {0, 0, 0}, // BAR5
};
