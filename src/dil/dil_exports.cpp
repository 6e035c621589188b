// The library's five exported entry points. open, ioctl and close run inside
// the scheduling boost on every path, argument errors included; init and
// read run without it. In a child forked while the library was loaded every
// export answers -ENODEV at once: nothing of it is the child's.
#include "dil/dil.h"

namespace {

int _dil_open(int index, int share, void *arg) {
  if (index < QUILLBEAM_INFO_INDEX) return -QUILLBEAM_EINVAL;
  // The pointer is only tested, never used.
  if (!arg) return -QUILLBEAM_EFAULT;
  if (index == QUILLBEAM_INFO_INDEX) return QUILLBEAM_INFO_HANDLE;
  // A handle carries four bits of index: boards in slots 16 and up have no
  // handle of their own, and handing them another board's would let every
  // later call reach the wrong board.
  if (index >= QUILLBEAM_MAX_HANDLES) return -QUILLBEAM_ENODEV;
  device_rec *rec = device_table.slot[index];
  if (!rec) return -QUILLBEAM_ENODEV;
  const int result = dil_open_count_step(rec, static_cast<std::uint32_t>(share));
  if (result != 0) return result;
  return QUILLBEAM_BOARD_HANDLE(index);
}

int _dil_ioctl(int handle, std::uint32_t command, void *arg) {
  int index = 0;
  const int kind = dil_handle_decode(handle, &index);
  if (kind < 0) return kind;
  if (kind == 1) return -1; // the information device takes no commands
  device_rec *rec = device_table.slot[index];
  if (!rec) return -QUILLBEAM_ENODEV;
  return _common_ioctl(rec, command, arg);
}

int _dil_close(int handle) {
  int index = 0;
  const int kind = dil_handle_decode(handle, &index);
  if (kind < 0) return kind;
  if (kind == 1) return 0;
  device_rec *rec = device_table.slot[index];
  if (!rec) return -QUILLBEAM_ENODEV;
  return dil_close_count_step(rec);
}

} // namespace

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_init(void) {
  if (dil_inherited()) return -QUILLBEAM_ENODEV;
  return dil_load();
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_open(int index, int share, void *arg) {
  if (dil_inherited()) return -QUILLBEAM_ENODEV;
  os_boost_t boost;
  os_boost_begin(&boost);
  const int result = _dil_open(index, share, arg);
  os_boost_end(&boost);
  return result;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_ioctl(int handle, uint32_t command, void *arg) {
  if (dil_inherited()) return -QUILLBEAM_ENODEV;
  os_boost_t boost;
  os_boost_begin(&boost);
  const int result = _dil_ioctl(handle, command, arg);
  os_boost_end(&boost);
  return result;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_read(int handle, void *buffer, uint32_t count) {
  if (dil_inherited()) return -QUILLBEAM_ENODEV;
  int index = 0;
  const int kind = dil_handle_decode(handle, &index);
  if (kind < 0) return kind;
  if (kind == 0) return -1; // boards are not read; whether one exists is not asked
  return dil_info_read(buffer, count & 0x0FFFFFFFu);
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_close(int handle) {
  if (dil_inherited()) return -QUILLBEAM_ENODEV;
  os_boost_t boost;
  os_boost_begin(&boost);
  const int result = _dil_close(handle);
  os_boost_end(&boost);
  return result;
}
