// Closing a board's PLX device object, if it was opened.
#include <cstdio>

#include "os/os_dev.h"

int os_dev_close(os_dev_rec *rec) {
  if (!rec || rec->plx_open == 0) return 0;
  int result = 0;
  const PLX_STATUS status = PlxPci_DeviceClose(&rec->plx);
  if (status != PLX_STATUS_OK) {
    result =
        os_report<os_site::close_failure>(status, &rec->key, static_cast<int>(rec->board_index));
  }
  // Closed or not, the object is not used again.
  rec->plx_open = 0;
  return result;
}
