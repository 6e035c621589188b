// The board model: its identification table, its region table, and the
// model's record that the common code and the library interface reach the
// board through.
#include <string_view>

#include "board/board.h"
#include "board/quillbeam_regs.h"

// A row with a null model ends the table.
constexpr board_ident_row qor_board_ident_table[] = {
    {.model = DEV_MODEL,
     .vendor_id = QB_PCI_VENDOR,
     .device_id = QB_PCI_DEVICE,
     .sub_vendor_id = QB_PCI_SUB_VENDOR,
     .sub_id = QB_PCI_SUB_ID,
     .dev_type = 22},
    {}, // the end
};
static_assert(sizeof qor_board_ident_table / sizeof qor_board_ident_table[0] == 2);
// The bridge check after set-up takes the 9056 alone.
static_assert(qor_board_ident_table[0].device_id == PLX_DEVICE_9056);

// The build constants agree, as the load's name and model checks will find.
static_assert(std::string_view(DEV_NAME) == XXX_BASE_NAME, "DEV_NAME and XXX_BASE_NAME agree");
static_assert(qor_stricmp(DEV_NAME, DEV_MODEL) == 0, "DEV_NAME and DEV_MODEL agree");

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

constexpr qor_board_model qor_board_built = {
    .dev_name = DEV_NAME,
    .dev_model = DEV_MODEL,
    .base_name = XXX_BASE_NAME,
    .ident_table = qor_board_ident_table,
    .region_table = qor_board_region_table,
    .ioctl_table = qor_board_ioctl_table,
    .create = qor_board_create,
    .destroy = qor_board_destroy,
    .irq_service = qor_board_irq_service,
    .initialize = qor_board_initialize,
};
