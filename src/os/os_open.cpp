// Opening a board's PLX device object from its device key.
#include <cstdio>

#include "os/os_dev.h"

int os_dev_open(os_dev_rec *rec) {
  if (!rec) return -QUILLBEAM_EINVAL;
  const PLX_STATUS status = PlxPci_DeviceOpen(&rec->key, &rec->plx);
  if (status == PLX_STATUS_OK) {
    rec->plx_open = 1;
    return 0;
  }
  return os_report<os_site::open_failure>(status, &rec->key, static_cast<int>(rec->board_index));
}
