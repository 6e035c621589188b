// The simulated 9056: the interrupt side of BAR 0 and the INTx line.
//
// INTCSR keeps its read/write bits; its status bits show the sources: bit
// 15 the board's local line, bit 14 an abort latched in configuration
// status, bits 21 and 22 a DMA channel's done interrupt until DMACSR's
// clear bit is written. The line is asserted while PCI interrupts are
// enabled and a source is active with its enable set (the local line with
// bit 11, DMA done with bit 18 + n and the channel's mode routing it to
// PCI, an abort with bit 10). A device without an interrupt pin has no
// line.
//
// The port's interrupt wait reports an asserted line once and then keeps
// it masked until the driver unmasks it, as an INTx line that the host
// masks on delivery: a level that is still asserted then fires again.
#include <chrono>

#include "platform/plx/sim/sim_internal.h"

namespace {

constexpr std::uint64_t NO_TIME_LIMIT = 0xFFFFFFFF;
constexpr std::uint32_t DMACSR_SLOT = PLX_REG_DMACSR0; // both channels' bytes
constexpr std::uint32_t LANE = 0xFF;
constexpr std::uint8_t DMACSR_KEPT = PLX_DMACSR_ENABLE | PLX_DMACSR_ABORT;
constexpr std::uint32_t DMAMODE_IRQ = PLX_DMAMODE_DONE_IRQ_EN | PLX_DMAMODE_IRQ_TO_PCI;
constexpr std::uint8_t DMA_FLAGS[PLX_DMA_CHANNELS] = {PLX_IRQ_DMA_0, PLX_IRQ_DMA_1};

// The INTCSR enables and the sources they stand for in the flag byte.
struct intcsr_source {
  std::uint32_t intcsr;
  std::uint8_t source;
};
constexpr intcsr_source INTCSR_SOURCES[] = {
    {PLX_INTCSR_PCI_EN, PLX_IRQ_PCI_MAIN},  {PLX_INTCSR_ABORT_EN, PLX_IRQ_PCI_ABORT},
    {PLX_INTCSR_LOCAL_EN, PLX_IRQ_LOCAL_1}, {PLX_INTCSR_DMA0_EN, DMA_FLAGS[0]},
    {PLX_INTCSR_DMA1_EN, DMA_FLAGS[1]},
};

sim_device *port_device(plx9056_port *port) {
  return reinterpret_cast<sim_device *>(port);
}

std::uint32_t stored(const sim_device *dev, std::uint32_t slot) {
  return sim_get32(dev->bridge, slot);
}

bool abort_latched(const sim_device *dev) {
  std::uint16_t status = static_cast<std::uint16_t>(dev->config[PCI_CFG_STATUS] |
                                                    dev->config[PCI_CFG_STATUS + 1] << 8);
  return (status & PCI_STATUS_ABORTS) != 0;
}

std::uint32_t intcsr_value(const sim_device *dev) {
  std::uint32_t value = stored(dev, PLX_REG_INTCSR) & ~PLX_INTCSR_RO_MASK;
  if (sim_local_line(dev)) value |= PLX_INTCSR_LOCAL_ACTIVE;
  if (abort_latched(dev)) value |= PLX_INTCSR_ABORT_ACTIVE;
  for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel)
    if (dev->dma_irq[channel]) value |= plx_intcsr_dma_active(channel);
  return value;
}

std::uint32_t dmacsr_value(const sim_device *dev) {
  std::uint32_t value = 0;
  for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
    std::uint32_t csr = dev->bridge[plx_dmacsr_reg(channel)] & DMACSR_KEPT;
    if (dev->dma_done[channel]) csr |= PLX_DMACSR_DONE;
    value |= csr << (8 * channel);
  }
  return value | (stored(dev, DMACSR_SLOT) & ~0xFFFFu);
}

// The INTx line as the bridge drives it.
bool line_asserted(const sim_device *dev) {
  if (!dev->model->interrupt_pin) return false;
  std::uint32_t intcsr = intcsr_value(dev);
  if (!(intcsr & PLX_INTCSR_PCI_EN)) return false;
  if ((intcsr & PLX_INTCSR_LOCAL_ACTIVE) && (intcsr & PLX_INTCSR_LOCAL_EN)) return true;
  if ((intcsr & PLX_INTCSR_ABORT_ACTIVE) && (intcsr & PLX_INTCSR_ABORT_EN)) return true;
  for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
    std::uint32_t mode = stored(dev, plx_dmamode_reg(channel));
    if ((intcsr & plx_intcsr_dma_active(channel)) && (intcsr & plx_intcsr_dma_en(channel)) &&
        (mode & DMAMODE_IRQ) == DMAMODE_IRQ)
      return true;
  }
  return false;
}

} // namespace

std::uint32_t sim_bridge_read(const sim_device *dev, std::uint32_t slot) {
  switch (slot) {
  case PLX_REG_INTCSR:
    return intcsr_value(dev);
  case DMACSR_SLOT:
    return dmacsr_value(dev);
  case PLX_REG_PCIHIDR:
    return sim_get32(dev->config, PCI_CFG_VENDOR_ID);
  case PLX_REG_PCIHREV:
    return dev->config[PCI_CFG_REVISION];
  default:
    return stored(dev, slot);
  }
}

void sim_bridge_write(sim_device *dev, std::uint32_t slot, std::uint32_t data, std::uint32_t mask) {
  if (slot == PLX_REG_PCIHIDR || slot == PLX_REG_PCIHREV) return; // hard-coded
  if (slot == PLX_REG_INTCSR) mask &= ~PLX_INTCSR_RO_MASK;
  if (slot == DMACSR_SLOT) {
    for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
      std::uint32_t shift = 8 * static_cast<std::uint32_t>(channel);
      if (!((mask >> shift) & LANE)) continue;
      std::uint8_t written = static_cast<std::uint8_t>(data >> shift);
      if (written & PLX_DMACSR_CLEAR_IRQ) dev->dma_irq[channel] = false;
      if (written & PLX_DMACSR_START) dev->dma_done[channel] = false; // runs until it is done
    }
    // Only the enable and abort bits of each byte keep what is written.
    mask &= ~(static_cast<std::uint32_t>(static_cast<std::uint8_t>(~DMACSR_KEPT)) * 0x0101u);
  }
  sim_put32(dev->bridge, slot, (stored(dev, slot) & ~mask) | (data & mask));
}

void sim_bridge_update(sim_device *dev) {
  if (!dev->line_masked && line_asserted(dev)) dev->changed.notify_all();
}

void sim_bridge_dma_done(sim_device *dev, int channel) {
  // The transfer's owner set its channel up to interrupt the PCI side.
  std::uint32_t mode = plx_dmamode_reg(channel);
  sim_put32(dev->bridge, mode, stored(dev, mode) | DMAMODE_IRQ);
  sim_put32(dev->bridge, PLX_REG_INTCSR,
            stored(dev, PLX_REG_INTCSR) | PLX_INTCSR_PCI_EN | plx_intcsr_dma_en(channel));
  dev->dma_done[channel] = true;
  dev->dma_irq[channel] = true;
}

void sim_bridge_abort(sim_device *dev) {
  dev->config[PCI_CFG_STATUS + 1] |= static_cast<std::uint8_t>(PCI_STATUS_REC_MASTER_ABORT >> 8);
}

unsigned sim_bridge_sources(const sim_device *dev) {
  std::uint32_t intcsr = intcsr_value(dev);
  unsigned sources = 0;
  for (const intcsr_source &s : INTCSR_SOURCES)
    if (intcsr & s.intcsr) sources |= s.source;
  return sources;
}

void sim_bridge_interrupt(sim_device *dev, std::unique_lock<std::mutex> &hold) {
  if (!dev->isr || dev->line_waiters || dev->line_masked || !line_asserted(dev)) return;
  dev->line_masked = true;
  void (*isr)(void *) = dev->isr;
  void *context = dev->isr_context;
  hold.unlock();
  isr(context);
}

// ---- the port's interrupt line --------------------------------------------------

plx9056_wait sim_irq_wait(plx9056_port *port, std::uint64_t timeout_ms) {
  sim_device *dev = port_device(port);
  std::unique_lock<std::mutex> hold(dev->lock);
  auto ready = [dev] { return dev->cancel_pending || (!dev->line_masked && line_asserted(dev)); };
  ++dev->line_waiters;
  // A look (no time) sleeps not at all: a timed sleep that ends at once
  // may still cost the kernel's timer slack, tens of microseconds.
  if (timeout_ms >= NO_TIME_LIMIT)
    dev->changed.wait(hold, ready);
  else if (timeout_ms > 0)
    dev->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), ready);
  --dev->line_waiters;
  if (dev->cancel_pending) {
    dev->cancel_pending = false;
    return plx9056_wait::cancelled;
  }
  if (dev->line_masked || !line_asserted(dev)) return plx9056_wait::timeout;
  dev->line_masked = true;
  return plx9056_wait::fired;
}

void sim_irq_cancel(plx9056_port *port) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  dev->cancel_pending = true;
  dev->changed.notify_all();
}

void sim_irq_unmask(plx9056_port *port) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  dev->line_masked = false;
  sim_bridge_update(dev);
}

void sim_irq_async(plx9056_port *port, void (*isr)(void *), void *context) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  dev->isr = isr;
  dev->isr_context = context;
}
