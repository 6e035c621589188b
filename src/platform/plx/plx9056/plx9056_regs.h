// The PLX PCI 9056 bridge's local configuration registers: PCI memory
// region 0 (BAR 0, 512 bytes; BAR 1 decodes the first 256 as I/O). The
// 9054, 9080 and 9656 share the layout of what the driver uses here.
//
// RO: read only. W1C: writing 1 clears the bit. W: write-only action, reads
// 0. Bits without a mark are read/write.
#pragma once

#include <cstdint>

// clang-format off
constexpr std::uint32_t PLX_BRIDGE_SIZE = 512; // BAR 0

constexpr std::uint16_t PLX_VENDOR = 0x10B5;
constexpr std::uint16_t PLX_DEVICE_9056 = 0x9056;

constexpr std::uint32_t PLX_REG_LAS0RR = 0x00; // local address space 0 range
constexpr std::uint32_t PLX_REG_LAS0BA = 0x04; // local address space 0 local base address
constexpr std::uint32_t PLX_REG_MARBR = 0x08;  // mode / DMA arbitration
constexpr std::uint32_t PLX_REG_BIGEND = 0x0C; // byte order descriptor, 8 bits used;
                                               // 0 = little endian everywhere
constexpr std::uint32_t PLX_REG_OPQIS = 0x30;  // outbound post queue interrupt status
constexpr std::uint32_t PLX_REG_OPQIM = 0x34;  // outbound post queue interrupt mask
constexpr std::uint32_t   PLX_OPQ_IRQ = 1u << 3;                // status RO; mask: 1 = masked
constexpr std::uint32_t PLX_REG_L2PDBELL = 0x64; // local-to-PCI doorbell, W1C per bit
constexpr std::uint32_t PLX_REG_INTCSR = 0x68; // interrupt control/status
constexpr std::uint32_t   PLX_INTCSR_MAILBOX_EN = 1u << 3;      // mailbox interrupt enable
constexpr std::uint32_t   PLX_INTCSR_PM_ACTIVE = 1u << 5;       // W1C: power management interrupt
constexpr std::uint32_t   PLX_INTCSR_PARITY_ACTIVE = 1u << 7;   // W1C: local parity error
constexpr std::uint32_t   PLX_INTCSR_PCI_EN = 1u << 8;          // PCI interrupt enable
constexpr std::uint32_t   PLX_INTCSR_DOORBELL_EN = 1u << 9;     // PCI doorbell interrupt enable
constexpr std::uint32_t   PLX_INTCSR_ABORT_EN = 1u << 10;       // PCI abort interrupt enable
constexpr std::uint32_t   PLX_INTCSR_LOCAL_EN = 1u << 11;       // local interrupt input enable
constexpr std::uint32_t   PLX_INTCSR_DOORBELL_ACTIVE = 1u << 13; // RO: PCI doorbell interrupt
constexpr std::uint32_t   PLX_INTCSR_ABORT_ACTIVE = 1u << 14;   // RO: a PCI abort is latched in
                                                                //   configuration status
constexpr std::uint32_t   PLX_INTCSR_LOCAL_ACTIVE = 1u << 15;   // RO: local interrupt input
constexpr std::uint32_t   PLX_INTCSR_DMA0_EN = 1u << 18;        // DMA channel 0 interrupt enable
constexpr std::uint32_t   PLX_INTCSR_DMA1_EN = 1u << 19;        // DMA channel 1 interrupt enable
constexpr std::uint32_t   PLX_INTCSR_DMA0_ACTIVE = 1u << 21;    // RO: DMA channel 0 interrupt
constexpr std::uint32_t   PLX_INTCSR_DMA1_ACTIVE = 1u << 22;    // RO: DMA channel 1 interrupt
constexpr std::uint32_t   PLX_INTCSR_LOCAL_DOORBELL_EN = 1u << 17; // local doorbell interrupt enable
constexpr std::uint32_t   PLX_INTCSR_RO_MASK = 0x00F0E000;      // bits 13-15, 20-23: status
constexpr std::uint32_t   PLX_INTCSR_CAUSE_MASK = 0xFF000000;   // RO: abort causes, mailbox status
constexpr std::uint32_t   PLX_INTCSR_W1C_MASK = PLX_INTCSR_PM_ACTIVE | PLX_INTCSR_PARITY_ACTIVE;
// What a read-modify-write of INTCSR must not write back: a status bit
// read as 1 and written back would clear it (W1C) or mean nothing (RO).
constexpr std::uint32_t   PLX_INTCSR_NOT_WRITTEN =
    PLX_INTCSR_RO_MASK | PLX_INTCSR_CAUSE_MASK | PLX_INTCSR_W1C_MASK;
// Enables of sources the driver core does not service.
constexpr std::uint32_t   PLX_INTCSR_UNSERVED_EN =
    PLX_INTCSR_MAILBOX_EN | PLX_INTCSR_DOORBELL_EN | PLX_INTCSR_LOCAL_DOORBELL_EN;
constexpr std::uint32_t PLX_REG_CNTRL = 0x6C;   // serial EEPROM, PCI command codes, reset
constexpr std::uint32_t PLX_REG_PCIHIDR = 0x70; // RO: hard-coded device and vendor id
constexpr std::uint32_t PLX_REG_PCIHREV = 0x74; // RO: hard-coded revision, 8 bits

// DMA channels 0 and 1: mode registers 0x14 apart, command/status one byte
// each.
constexpr int PLX_DMA_CHANNELS = 2;
constexpr std::uint32_t PLX_REG_DMAMODE0 = 0x80;
constexpr std::uint32_t PLX_REG_DMAMODE1 = 0x94;
constexpr std::uint32_t   PLX_DMAMODE_DONE_IRQ_EN = 1u << 10; // interrupt when the transfer is done
constexpr std::uint32_t   PLX_DMAMODE_IRQ_TO_PCI = 1u << 17;  // route it to INTA# (0: LINTo#)
constexpr std::uint32_t PLX_REG_DMACSR0 = 0xA8; // 8 bits
constexpr std::uint32_t PLX_REG_DMACSR1 = 0xA9; // 8 bits
constexpr std::uint8_t    PLX_DMACSR_ENABLE = 1u << 0;    // channel enable
constexpr std::uint8_t    PLX_DMACSR_START = 1u << 1;     // W: start the transfer
constexpr std::uint8_t    PLX_DMACSR_ABORT = 1u << 2;     // abort the transfer
constexpr std::uint8_t    PLX_DMACSR_CLEAR_IRQ = 1u << 3; // W: clear the channel's interrupt
constexpr std::uint8_t    PLX_DMACSR_DONE = 1u << 4;      // RO: transfer done

constexpr std::uint32_t plx_dmamode_reg(int channel) {
  return channel == 0 ? PLX_REG_DMAMODE0 : PLX_REG_DMAMODE1;
}
constexpr std::uint32_t plx_dmacsr_reg(int channel) {
  return PLX_REG_DMACSR0 + static_cast<std::uint32_t>(channel);
}
constexpr std::uint32_t plx_intcsr_dma_en(int channel) {
  return PLX_INTCSR_DMA0_EN << channel;
}
constexpr std::uint32_t plx_intcsr_dma_active(int channel) {
  return PLX_INTCSR_DMA0_ACTIVE << channel;
}
static_assert(plx_dmacsr_reg(1) == PLX_REG_DMACSR1);
static_assert(plx_intcsr_dma_en(1) == PLX_INTCSR_DMA1_EN);
static_assert(plx_intcsr_dma_active(1) == PLX_INTCSR_DMA1_ACTIVE);
// clang-format on
