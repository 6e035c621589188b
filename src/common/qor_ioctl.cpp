// Command dispatch: a command word and an argument record from the
// application, checked against the board's command table, run with the
// board's semaphore held, through a local buffer so the caller's record is
// written only by a service that succeeded.
//
// Command word: type 0x67 in bits 0-7, command number in bits 8-15, argument
// size in bits 16-24, copy out in bit 25, copy in in bit 26.
#include <cstddef>
#include <cstring>

#include "common/qor.h"

int qor_ioctl_count = 0;

namespace {

// Rows before the end row {0xFFFFFFFF, null}.
int ioctl_rows(const ioctl_entry *table) {
  int rows = 0;
  if (table)
    while (table[rows].word != QOR_IOCTL_END_WORD || table[rows].service != nullptr)
      ++rows;
  return rows;
}

} // namespace

int _common_ioctl(device_rec *rec, std::uint32_t word, void *arg) {
  // A service reads and writes its record of `size` bytes, and no more:
  // those are cleared or copied in on every call, so a service never sees an
  // earlier command's data and a command without copy in runs on zeros.
  alignas(std::max_align_t) unsigned char buffer[QOR_IOCTL_BUFFER];

  if (!rec) return -QUILLBEAM_ENODEV;
  if (QUILLBEAM_IOCTL_TYPE_OF(word) != QUILLBEAM_IOCTL_TYPE) return -QUILLBEAM_EINVAL;
  const std::uint32_t number = QUILLBEAM_IOCTL_NUMBER_OF(word);
  if (static_cast<int>(number) >= qor_ioctl_count) return -QUILLBEAM_EINVAL;
  const ioctl_entry &row = qor_board->ioctl_table[number];
  if (!row.service) return -QUILLBEAM_EINVAL;
  // Only the size must agree with the table; which way the record travels
  // is the caller's word to say.
  const std::uint32_t size = QUILLBEAM_IOCTL_SIZE_OF(word);
  if (size != QUILLBEAM_IOCTL_SIZE_OF(row.word)) return -QUILLBEAM_EINVAL;
  if (size != 0 && !arg) return -QUILLBEAM_EINVAL;
  const std::uint32_t copy = QUILLBEAM_IOCTL_COPY_OF(word);
  if (copy != 0 && !arg) return -QUILLBEAM_EINVAL;
  static_assert(QUILLBEAM_IOCTL_SIZE_OF(0xFFFFFFFFu) <= QOR_IOCTL_BUFFER,
                "every size the word can carry fits the buffer");

  if ((copy & QUILLBEAM_IOCTL_COPY_IN) && size != 0)
    std::memcpy(buffer, arg, size);
  else
    std::memset(buffer, 0, size);

  const int locked = os_sem_lock(&rec->sem);
  if (locked != 0) return locked;
  if (os_dev_gone(rec)) {
    // A removed board answers nothing any more.
    os_sem_unlock(&rec->sem);
    return -QUILLBEAM_ENODEV;
  }
  qor_irq_local_restore(rec);
  const int result = row.service(rec, size != 0 ? static_cast<void *>(buffer) : arg);
  if (result == 0 && (copy & QUILLBEAM_IOCTL_COPY_OUT) && size != 0) std::memcpy(arg, buffer, size);
  os_sem_unlock(&rec->sem);
  return result;
}

int qor_ioctl_check(const ioctl_entry *table) {
  const int rows = ioctl_rows(table);
  for (int index = 0; index < rows; ++index) {
    const ioctl_entry &row = table[index];
    if (!row.service) {
      if (row.word == 0) continue; // a number without a service
      os_line<os_site::ioctl_not_implemented>(qor_board->dev_name, index);
      return -QUILLBEAM_EIO;
    }
    if (static_cast<int>(QUILLBEAM_IOCTL_NUMBER_OF(row.word)) != index) {
      os_line<os_site::ioctl_out_of_order>(qor_board->dev_name, index);
      return -QUILLBEAM_EIO;
    }
  }
  return 0;
}

int qor_ioctl_init() {
  // The count is set before the check and stays set when it fails: the
  // load fails as a whole then.
  qor_ioctl_count = ioctl_rows(qor_board->ioctl_table);
  return qor_ioctl_check(qor_board->ioctl_table);
}
