// A board's PCI regions: reading each base address register, recording it
// and mapping the memory regions the region table asks for.
#include <cstdio>

#include "os/os_dev.h"
#include "platform/plx/pci_config.h"

namespace {

constexpr char SOURCE[] = "..\\os_bar";

// No I/O region is ever used: one the table wants mapped or used is refused,
// any other is recorded and left unmapped.
int _bar_io_acquire(int io_wanted, int map_wanted, bar_rec *bar) {
  if (map_wanted > 0) {
    os_printf("%d. _bar_io_acquire: BAR%d is I/O mapped, but should be memory mapped.\n", 22,
              bar->index);
    return -QUILLBEAM_EINVAL;
  }
  if (io_wanted > 0) {
    os_printf("%d. _bar_io_acquire: BAR%d is mapped into I/O space, and is being used.\n", 34,
              bar->index);
    os_printf("%d. _bar_io_acquire: Access to I/O space is not supported by the driver!\n", 37);
    return -QUILLBEAM_EINVAL;
  }
  return 0;
}

int _bar_mem_acquire(int io_wanted, int map_wanted, bar_rec *bar) {
  if (io_wanted > 0) return -QUILLBEAM_EINVAL;
  if (map_wanted <= 0) return 0;
  char message[96];
  if (bar->phys == 0) {
    std::snprintf(message, sizeof message,
                  "%d. _bar_mem_acquire(): BAR%d physical address is zero.", 78, bar->index);
    return os_error_report(message, nullptr, -QUILLBEAM_EFAULT, 80, SOURCE);
  }
  if (bar->size == 0) {
    std::snprintf(message, sizeof message, "%d. _bar_mem_acquire(): BAR%d size is zero.", 88,
                  bar->index);
    return os_error_report(message, nullptr, -QUILLBEAM_EFAULT, 90, SOURCE);
  }
  void *address = nullptr;
  const PLX_STATUS status =
      PlxPci_PciBarMap(&bar->dev->plx, static_cast<std::uint8_t>(bar->index), &address);
  if (status != PLX_STATUS_OK) {
    std::snprintf(message, sizeof message, "%d. _bar_mem_acquire(): BAR%d mapping failure.", 100,
                  bar->index);
    return os_error_report_plx(message, "PlxPci_PciBarMap", status, &bar->dev->key, 107, SOURCE);
  }
  if (!address) {
    std::snprintf(message, sizeof message,
                  "%d. _bar_mem_acquire(): BAR%d mapping returned a NULL pointer.", 117,
                  bar->index);
    return os_error_report_plx(message, "PlxPci_PciBarMap", PLX_STATUS_OK, &bar->dev->key, 124,
                               SOURCE);
  }
  bar->mapped = 1;
  bar->vaddr = address;
  return 0;
}

} // namespace

int os_bar_acquire(os_dev_rec *rec, int index, int io_wanted, int map_wanted, bar_rec *bar) {
  if (!rec || !bar || index < 0 || index > 5) return -QUILLBEAM_EINVAL;
  *bar = bar_rec{};
  bar->dev = rec;
  bar->index = index;
  bar->offset = PCI_CFG_BAR0 + 4u * static_cast<std::uint32_t>(index);
  bar->raw = os_reg_pci_read_u32(rec, os_lock::take, bar->offset);

  plx_bar_prop properties{};
  const PLX_STATUS status =
      PlxPci_PciBarProperties(&rec->plx, static_cast<std::uint8_t>(index), &properties);
  if (status != PLX_STATUS_OK) {
    char message[64];
    std::snprintf(message, sizeof message, "BAR%d access failure.", index);
    return os_error_report_plx(message, "PlxPci_PciBarProperties", status, &rec->key, 168, SOURCE);
  }
  // The size's low half: the backends refuse or saturate a larger one.
  bar->size = static_cast<std::uint32_t>(properties.size);

  if (bar->raw & PCI_BAR_IO) {
    bar->flag_bits = bar->raw & PCI_BAR_IO_FLAGS;
    bar->io = 1;
    bar->phys = bar->raw & ~PCI_BAR_IO_FLAGS;
    return _bar_io_acquire(io_wanted, map_wanted, bar);
  }
  bar->flag_bits = bar->raw & PCI_BAR_MEM_FLAGS;
  bar->io = 0;
  bar->phys = bar->raw & ~PCI_BAR_MEM_FLAGS;
  return _bar_mem_acquire(io_wanted, map_wanted, bar);
}

void os_bar_release(bar_rec *bar) {
  if (!bar) return;
  if (bar->mapped != 0 && bar->io == 0 && bar->vaddr && bar->dev) {
    const PLX_STATUS status = PlxPci_PciBarUnmap(&bar->dev->plx, bar->vaddr);
    if (status != PLX_STATUS_OK) {
      char message[64];
      std::snprintf(message, sizeof message, "BAR%d unmapping failure.", bar->index);
      os_error_report_plx(message, "PlxPci_PciBarUnmap", status, &bar->dev->key, 230, SOURCE);
    }
  }
  *bar = bar_rec{};
}
