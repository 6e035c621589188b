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
  char message[64];
  std::snprintf(message, sizeof message, "Pre-open failure on index %d.", rec->board_index);
  return os_error_report_plx(message, "PlxPci_DeviceOpen", status, &rec->key, 28, "..\\os_open");
}
