// The table of board records, indexed by board index. It changes only
// during the load and the unload, which no other call may overlap, so it
// has no lock.
#include "common/qor.h"

device_table_t device_table;

int qor_dev_table_insert(device_rec *rec) {
  if (!rec) return -QUILLBEAM_EINVAL;
  for (int i = 0; i < QUILLBEAM_MAX_BOARDS; ++i) {
    if (!device_table.slot[i]) {
      device_table.slot[i] = rec;
      rec->board_index = i;
      ++device_table.count;
      return 0;
    }
  }
  os_line<os_site::table_too_many>(qor_board->dev_name);
  return -QUILLBEAM_ENOMEM;
}

void qor_dev_table_remove(device_rec *rec) {
  if (!rec) return;
  for (int i = 0; i < QUILLBEAM_MAX_BOARDS; ++i) {
    if (device_table.slot[i] == rec) {
      device_table.slot[i] = nullptr;
      --device_table.count;
      return;
    }
  }
}
