// The register files behind a simulated device's BARs.
//
// BAR 0: the bridge's 512 bytes of registers. They keep what is written,
// except INTCSR on a QUILLBEAM board, whose enable bits are the bridge's
// enabled interrupt sources (reading shows them, writing changes them) and
// whose bit 15 shows the local interrupt line. BAR 1 (I/O) decodes the
// first 256 of those bytes, as the 9056 does. BAR 2 of a QUILLBEAM board:
// the board's register block with its hardware semantics.
//
// Accesses of 1, 2 or 4 bytes may start at any offset: each 32-bit register
// slot sees the byte lanes of the access that fall into it.
#include <cstring>

#include "board/quillbeam_regs.h"
#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "platform/plx/sim/sim_internal.h"

namespace {

constexpr std::uint32_t LANE = 0xFF;
constexpr std::uint32_t LOW16 = 0xFFFF;

// The INTCSR enable bits and the sources they stand for.
struct intcsr_source {
  std::uint32_t intcsr;
  std::uint8_t source;
};
constexpr intcsr_source INTCSR_SOURCES[] = {
    {PLX_INTCSR_PCI_EN, PLX_IRQ_PCI_MAIN},  {PLX_INTCSR_ABORT_EN, PLX_IRQ_PCI_ABORT},
    {PLX_INTCSR_LOCAL_EN, PLX_IRQ_LOCAL_1}, {PLX_INTCSR_DMA0_EN, PLX_IRQ_DMA_0},
    {PLX_INTCSR_DMA1_EN, PLX_IRQ_DMA_1},
};

std::uint32_t merge(std::uint32_t old, std::uint32_t data, std::uint32_t mask) {
  return (old & ~mask) | (data & mask);
}

template <typename ReadSlot>
std::uint32_t lanes_read(std::uint32_t offset, int width, ReadSlot read_slot) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    std::uint32_t at = offset + static_cast<std::uint32_t>(i);
    std::uint32_t slot = read_slot(at & ~3u);
    value |= ((slot >> (8 * (at & 3))) & LANE) << (8 * i);
  }
  return value;
}

template <typename WriteSlot>
void lanes_write(std::uint32_t offset, int width, std::uint32_t value, WriteSlot write_slot) {
  std::uint32_t first = offset & ~3u;
  std::uint32_t last = (offset + static_cast<std::uint32_t>(width) - 1) & ~3u;
  for (std::uint32_t slot = first; slot <= last; slot += 4) {
    std::uint32_t data = 0;
    std::uint32_t mask = 0;
    for (int i = 0; i < width; ++i) {
      std::uint32_t at = offset + static_cast<std::uint32_t>(i);
      if ((at & ~3u) != slot) continue;
      std::uint32_t shift = 8 * (at & 3);
      data |= ((value >> (8 * i)) & LANE) << shift;
      mask |= LANE << shift;
    }
    write_slot(slot, data, mask);
  }
}

// ---- BAR 0: the bridge ------------------------------------------------------

std::uint32_t bridge_read(const sim_device *dev, std::uint32_t slot) {
  std::uint32_t value;
  std::memcpy(&value, dev->bridge + slot, sizeof value);
  if (dev->model->board && slot == PLX_REG_INTCSR) {
    value &= ~PLX_INTCSR_LOCAL_ACTIVE;
    for (const intcsr_source &s : INTCSR_SOURCES)
      value = (dev->enabled & s.source) ? value | s.intcsr : value & ~s.intcsr;
    if (sim_local_line(dev)) value |= PLX_INTCSR_LOCAL_ACTIVE;
  }
  return value;
}

void bridge_write(sim_device *dev, std::uint32_t slot, std::uint32_t data, std::uint32_t mask) {
  std::uint32_t value;
  std::memcpy(&value, dev->bridge + slot, sizeof value);
  value = merge(value, data, mask);
  std::memcpy(dev->bridge + slot, &value, sizeof value);
  if (!dev->model->board || slot != PLX_REG_INTCSR) return;
  for (const intcsr_source &s : INTCSR_SOURCES) {
    if (!(mask & s.intcsr)) continue;
    dev->enabled = static_cast<std::uint8_t>((data & s.intcsr) ? dev->enabled | s.source
                                                               : dev->enabled & ~s.source);
  }
}

// ---- BAR 2: the QUILLBEAM board -------------------------------------------------

std::uint32_t board_read(const sim_board_regs &r, std::uint32_t slot) {
  switch (slot) {
  case QB_REG_CTRL:
    return r.ctrl;
  case QB_REG_INPUT:
    return r.input;
  case QB_REG_IRQ_STATUS:
    return r.irq_status;
  case QB_REG_WORD_0C:
    return r.word_0c;
  case QB_REG_IRQ_ENABLE:
    return r.irq_enable;
  case QB_REG_WORD_14:
    return r.word_14;
  case QB_REG_INTERVAL:
    return r.interval;
  case QB_REG_WORD_1C:
    return r.word_1c;
  default:
    return 0; // nothing decodes there
  }
}

void board_write(sim_board_regs &r, std::uint32_t slot, std::uint32_t data, std::uint32_t mask) {
  switch (slot) {
  case QB_REG_CTRL:
    if (mask & LANE) {
      // Bit 3 is the pending bit: a 1 clears it, a 0 leaves it; the other
      // bits keep what is written.
      std::uint8_t written = static_cast<std::uint8_t>(data);
      std::uint8_t pending = r.ctrl & QB_CTRL_IRQ_PEND & static_cast<std::uint8_t>(~written);
      r.ctrl = static_cast<std::uint8_t>((written & ~QB_CTRL_IRQ_PEND) | pending);
    }
    break;
  case QB_REG_INPUT:
    break; // the input lines are read only
  case QB_REG_IRQ_STATUS:
    r.irq_status = static_cast<std::uint16_t>(r.irq_status & ~(data & mask & LOW16));
    break;
  case QB_REG_WORD_0C:
    r.word_0c = merge(r.word_0c, data, mask);
    break;
  case QB_REG_IRQ_ENABLE:
    r.irq_enable = static_cast<std::uint16_t>(merge(r.irq_enable, data, mask & LOW16));
    break;
  case QB_REG_WORD_14:
    r.word_14 = merge(r.word_14, data, mask);
    break;
  case QB_REG_INTERVAL:
    r.interval = merge(r.interval, data, mask);
    break;
  case QB_REG_WORD_1C:
    r.word_1c = merge(r.word_1c, data, mask);
    break;
  default:
    break;
  }
}

} // namespace

void sim_regs_reset(sim_device *dev) {
  std::memset(dev->bridge, 0, sizeof dev->bridge);
  dev->board = {};
  dev->enabled = 0;
  dev->abort_latched = false;
}

bool sim_bar_in_range(const sim_device *dev, int bar, std::uint32_t offset, int width) {
  if (bar < 0 || bar >= SIM_BAR_COUNT || (width != 1 && width != 2 && width != 4)) return false;
  std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(width);
  return end <= dev->model->bar_size[bar];
}

bool sim_local_line(const sim_device *dev) {
  if (!dev->model->board) return false;
  const sim_board_regs &r = dev->board;
  return (r.irq_enable & r.irq_status) != 0 || (r.ctrl & QB_CTRL_IRQ) == QB_CTRL_IRQ;
}

std::uint32_t sim_bar_read(const sim_device *dev, int bar, std::uint32_t offset, int width) {
  if (bar == QB_REGION && dev->model->board)
    return lanes_read(offset, width,
                      [dev](std::uint32_t slot) { return board_read(dev->board, slot); });
  return lanes_read(offset, width, [dev](std::uint32_t slot) { return bridge_read(dev, slot); });
}

void sim_bar_write(sim_device *dev, int bar, std::uint32_t offset, int width, std::uint32_t value) {
  if (bar == QB_REGION && dev->model->board)
    lanes_write(offset, width, value, [dev](std::uint32_t slot, std::uint32_t d, std::uint32_t m) {
      board_write(dev->board, slot, d, m);
    });
  else
    lanes_write(offset, width, value, [dev](std::uint32_t slot, std::uint32_t d, std::uint32_t m) {
      bridge_write(dev, slot, d, m);
    });
  sim_bridge_update(dev);
}
