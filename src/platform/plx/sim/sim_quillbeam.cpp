// The register files behind a simulated device's BARs.
//
// BAR 0: the bridge's 512 bytes of registers, a register-level 9056
// (sim_bridge.cpp): they keep what is written but for INTCSR's status bits,
// DMACSR and the hard-coded ids. BAR 1 (I/O) decodes the first 256 of those
// bytes, as the 9056 does. BAR 2 of a QUILLBEAM board: the board's register
// block with its hardware semantics (sim_quillbeam_regs.h).
//
// Accesses of 1, 2 or 4 bytes may start at any offset: each 32-bit register
// slot sees the byte lanes of the access that fall into it.
#include <cstring>

#include "platform/plx/sim/sim_internal.h"
#include "platform/plx/sim/sim_quillbeam_regs.h"

namespace {

constexpr std::uint32_t LANE = 0xFF;
constexpr std::uint32_t LOW16 = 0xFFFF;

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

// ---- BAR 2: the QUILLBEAM board -------------------------------------------------

std::uint32_t board_read(const sim_board_regs &r, std::uint32_t slot) {
  switch (slot) {
  case SIM_QB_CTRL:
    return r.ctrl;
  case SIM_QB_INPUT:
    return r.input;
  case SIM_QB_IRQ_STATUS:
    return r.irq_status;
  case SIM_QB_WORD_0C:
    return r.word_0c;
  case SIM_QB_IRQ_ENABLE:
    return r.irq_enable;
  case SIM_QB_WORD_14:
    return r.word_14;
  case SIM_QB_INTERVAL:
    return r.interval;
  case SIM_QB_WORD_1C:
    return r.word_1c;
  default:
    return 0; // nothing decodes there
  }
}

void board_write(sim_board_regs &r, std::uint32_t slot, std::uint32_t data, std::uint32_t mask) {
  switch (slot) {
  case SIM_QB_CTRL:
    if (mask & LANE) {
      // Bit 3 is the pending bit: a 1 clears it, a 0 leaves it; the other
      // bits keep what is written.
      std::uint8_t written = static_cast<std::uint8_t>(data);
      std::uint8_t pending = r.ctrl & SIM_QB_CTRL_PEND & static_cast<std::uint8_t>(~written);
      r.ctrl = static_cast<std::uint8_t>((written & ~SIM_QB_CTRL_PEND) | pending);
    }
    break;
  case SIM_QB_INPUT:
    break; // the input lines are read only
  case SIM_QB_IRQ_STATUS:
    r.irq_status = static_cast<std::uint16_t>(r.irq_status & ~(data & mask & LOW16));
    break;
  case SIM_QB_WORD_0C:
    r.word_0c = merge(r.word_0c, data, mask);
    break;
  case SIM_QB_IRQ_ENABLE:
    r.irq_enable = static_cast<std::uint16_t>(merge(r.irq_enable, data, mask & LOW16));
    break;
  case SIM_QB_WORD_14:
    r.word_14 = merge(r.word_14, data, mask);
    break;
  case SIM_QB_INTERVAL:
    r.interval = merge(r.interval, data, mask);
    break;
  case SIM_QB_WORD_1C:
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
  for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
    dev->dma_irq[channel] = false;
    dev->dma_done[channel] = false;
  }
  dev->line_masked = false;
  dev->cancel_pending = false;
}

bool sim_bar_in_range(const sim_device *dev, int bar, std::uint32_t offset, int width) {
  if (bar < 0 || bar >= SIM_BAR_COUNT || (width != 1 && width != 2 && width != 4)) return false;
  std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(width);
  return end <= dev->model->bar_size[bar];
}

bool sim_local_line(const sim_device *dev) {
  if (!dev->model->board) return false;
  const sim_board_regs &r = dev->board;
  constexpr std::uint8_t ctrl_irq = SIM_QB_CTRL_IRQ_EN | SIM_QB_CTRL_PEND;
  return (r.irq_enable & r.irq_status) != 0 || (r.ctrl & ctrl_irq) == ctrl_irq;
}

std::uint32_t sim_bar_read(const sim_device *dev, int bar, std::uint32_t offset, int width) {
  if (bar == SIM_QB_BAR && dev->model->board)
    return lanes_read(offset, width,
                      [dev](std::uint32_t slot) { return board_read(dev->board, slot); });
  return lanes_read(offset, width,
                    [dev](std::uint32_t slot) { return sim_bridge_read(dev, slot); });
}

void sim_bar_write(sim_device *dev, int bar, std::uint32_t offset, int width, std::uint32_t value) {
  if (bar == SIM_QB_BAR && dev->model->board)
    lanes_write(offset, width, value, [dev](std::uint32_t slot, std::uint32_t d, std::uint32_t m) {
      board_write(dev->board, slot, d, m);
    });
  else
    lanes_write(offset, width, value, [dev](std::uint32_t slot, std::uint32_t d, std::uint32_t m) {
      sim_bridge_write(dev, slot, d, m);
    });
  sim_bridge_update(dev);
}
