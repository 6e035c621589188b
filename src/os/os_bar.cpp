// A board's PCI regions: reading each base address register, recording it
// and mapping the memory regions the region table asks for.
#include <cstdio>

#include "os/os_dev.h"
#include "platform/plx/pci_config.h"

namespace {

// No I/O region is ever used: one the table wants mapped or used is refused,
// any other is recorded and left unmapped.
int _bar_io_acquire(int io_wanted, int map_wanted, bar_rec *bar) {
  if (map_wanted > 0) {
    os_line<os_site::bar_io_not_memory>(bar->index);
    return -QUILLBEAM_EINVAL;
  }
  if (io_wanted > 0) {
    os_line<os_site::bar_io_in_use>(bar->index);
    os_line<os_site::bar_io_unsupported>();
    return -QUILLBEAM_EINVAL;
  }
  return 0;
}

int _bar_mem_acquire(int io_wanted, int map_wanted, bar_rec *bar) {
  if (io_wanted > 0) return -QUILLBEAM_EINVAL;
  if (map_wanted <= 0) return 0;
  if (bar->phys == 0)
    return os_report<os_site::bar_phys_zero>(-QUILLBEAM_EFAULT, nullptr, bar->index);
  if (bar->size == 0)
    return os_report<os_site::bar_size_zero>(-QUILLBEAM_EFAULT, nullptr, bar->index);
  void *address = nullptr;
  const PLX_STATUS status =
      PlxPci_PciBarMap(&bar->dev->plx, static_cast<std::uint8_t>(bar->index), &address);
  if (status != PLX_STATUS_OK)
    return os_report<os_site::bar_map_failure>(status, &bar->dev->key, bar->index);
  if (!address) return os_report<os_site::bar_map_null>(PLX_STATUS_OK, &bar->dev->key, bar->index);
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
  if (status != PLX_STATUS_OK)
    return os_report<os_site::bar_access_failure>(status, &rec->key, index);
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
    if (status != PLX_STATUS_OK)
      os_report<os_site::bar_unmap_failure>(status, &bar->dev->key, bar->index);
  }
  *bar = bar_rec{};
}
