// The per-board record: allocation into the board table, identification,
// set-up of its locks, regions and register pointers, the bridge's byte
// order, and release.
#include <cstring>
#include <type_traits>

#include "common/qor.h"
#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_regs.h"

// Records are handed out zero-filled by the allocator and used in place.
// (The device key comes first: the OS part does, and it leads the record.)
static_assert(std::is_trivial_v<device_rec>);

const qor_board_model *qor_board = nullptr;

void qor_board_set(const qor_board_model *model) {
  qor_board = model;
}

int qor_dev_alloc(device_rec **rec) {
  if (!rec) return -QUILLBEAM_EINVAL;
  *rec = nullptr;
  auto *fresh = static_cast<device_rec *>(os_mem_data_alloc(static_cast<int>(sizeof(device_rec))));
  if (!fresh) return -QUILLBEAM_EINVAL; // the allocator has reported it
  const int result = qor_dev_table_insert(fresh);
  if (result != 0) {
    os_mem_data_free(fresh);
    return result;
  }
  *rec = fresh;
  return 0;
}

void qor_dev_free(device_rec **rec) {
  if (!rec || !*rec) return;
  qor_dev_table_remove(*rec);
  os_mem_data_free(*rec);
  *rec = nullptr;
}

int qor_init_dev_create(device_rec *rec) {
  if (os_dev_open(rec) != 0) return 0; // reported by the open; not ours
  if (qor_dev_identify(rec) == 0) return 0;
  int result = qor_dev_setup(rec);
  if (result == 0) result = qor_endian_init(rec);
  // Nothing is undone here: the load releases every record it does not keep.
  return result == 0 ? 1 : result;
}

int qor_dev_identify(device_rec *rec) {
  // Before set-up there is no lock to take.
  const std::uint16_t vendor = os_reg_pci_read_u16(rec, os_lock::none, PCI_CFG_VENDOR_ID);
  const std::uint16_t device = os_reg_pci_read_u16(rec, os_lock::none, PCI_CFG_DEVICE_ID);
  const std::uint16_t sub_vendor = os_reg_pci_read_u16(rec, os_lock::none, PCI_CFG_SUB_VENDOR_ID);
  const std::uint16_t sub_id = os_reg_pci_read_u16(rec, os_lock::none, PCI_CFG_SUB_ID);
  for (const board_ident_row *row = qor_board->ident_table; row->model; ++row) {
    if (row->vendor_id != vendor || row->device_id != device) continue;
    if (row->sub_vendor_id != -1 && row->sub_vendor_id != sub_vendor) continue;
    if (row->sub_id != -1 && row->sub_id != sub_id) continue;
    rec->model = row->model;
    rec->dev_type = static_cast<std::int32_t>(row->dev_type);
    return 1;
  }
  return 0;
}

int qor_dev_setup(device_rec *rec) {
  int result = qor_name_check(qor_board->base_name);
  if (result != 0) return result;
  if ((result = qor_model_check()) != 0) return result;
  if ((result = os_spinlock_create(&rec->spinlock)) != 0) return result;
  if ((result = os_sem_create(&rec->sem)) != 0) return result;
  if ((result = qor_bar_acquire_all(rec)) != 0) return result;
  // The board fills its part of the record (its register block) itself.
  return qor_board->create(rec);
}

namespace {

// The record's own objects, last of what it holds.
void _dev_locks_destroy(device_rec *rec) {
  os_sem_destroy(&rec->sem);
  os_spinlock_destroy(&rec->spinlock);
}

} // namespace

void qor_dev_release(device_rec *rec) {
  if (!rec) return;
  // The board's tear-down, which also clears its register block: the
  // regions, and the registers inside them, go next.
  qor_board->destroy(rec);
  qor_bar_release_all(rec);
  _dev_locks_destroy(rec);
}

void qor_dev_discard(device_rec **rec, qor_dev_held held) {
  if (!rec || !*rec) return;
  if (held == qor_dev_held::all) {
    qor_dev_release(*rec);
    os_dev_close(*rec); // a failure is reported there; the record goes all the same
  } else {
    _dev_locks_destroy(*rec);
  }
  qor_dev_free(rec);
}

int qor_endian_init(device_rec *rec) {
  // The identification lets only the 9056 through (the board's build checks
  // its table for it); this second read still fails on a device whose
  // configuration space no longer answers.
  const std::uint16_t device = os_reg_pci_read_u16(rec, os_lock::take, PCI_CFG_DEVICE_ID);
  if (device != PLX_DEVICE_9056) {
    os_line<os_site::dev_endian_unsupported>(static_cast<unsigned long>(device));
    return -QUILLBEAM_EOPNOTSUPP;
  }
  if (rec->bar[0].vaddr)
    os_reg_mem_write_u8(
        rec, static_cast<volatile std::uint8_t *>(rec->bar[0].vaddr) + PLX_REG_BIGEND, 0);
  return 0;
}

int qor_bar_acquire_all(device_rec *rec) {
  int first = 0;
  // All six, even after a failure: each failure gets its own line.
  for (int i = 0; i < 6; ++i) {
    const board_region_row &row = qor_board->region_table[i];
    const int result = os_bar_acquire(rec, i, row.io, row.map, &rec->bar[i]);
    rec->bar[i].writable = row.writable;
    if (result != 0) {
      os_line<os_site::dev_bar_access_error>(qor_board->dev_name, i);
      if (first == 0) first = result;
    }
  }
  return first;
}

void qor_bar_release_all(device_rec *rec) {
  for (bar_rec &bar : rec->bar) {
    os_bar_release(&bar);
    bar = bar_rec{};
  }
}

// The load runs both checks on whichever model it was handed; the board's
// build has already checked its own constants (board_ident), so with them
// they always pass.
int qor_name_check(const char *name) {
  if (name && std::strcmp(qor_board->dev_name, name) == 0) return 0;
  os_line<os_site::dev_name_disagree>(qor_board->dev_name);
  os_line<os_site::dev_name_from_main>(qor_board->dev_name, qor_board->dev_name);
  os_line<os_site::dev_base_name_from_xxx>(qor_board->dev_name, name ? name : "");
  return -QUILLBEAM_EINVAL;
}

int qor_model_check() {
  if (qor_stricmp(qor_board->dev_name, qor_board->dev_model) == 0) return 0;
  os_line<os_site::dev_model_disagree>(qor_board->dev_name);
  os_line<os_site::dev_model_name_from_main>(qor_board->dev_name, qor_board->dev_name);
  os_line<os_site::dev_model_from_main>(qor_board->dev_name, qor_board->dev_model);
  return -QUILLBEAM_EINVAL;
}
