// The PLX PCI 9056 bridge's registers as the library and the simulated
// bridge use them: PCI memory region 0 (BAR 0, 512 bytes).
#pragma once

#include <cstdint>

constexpr std::uint32_t PLX_REG_BIGEND = 0x0C; // byte order (endian) descriptor, 8 bits used;
                                               // 0 = little endian everywhere (after reset: 0)
constexpr std::uint32_t PLX_REG_INTCSR = 0x68; // interrupt control/status
constexpr std::uint32_t PLX_INTCSR_PCI_EN = 1u << 8;        // PCI interrupt enable
constexpr std::uint32_t PLX_INTCSR_ABORT_EN = 1u << 10;     // PCI abort interrupt enable
constexpr std::uint32_t PLX_INTCSR_LOCAL_EN = 1u << 11;     // local interrupt input enable
constexpr std::uint32_t PLX_INTCSR_LOCAL_ACTIVE = 1u << 15; // local interrupt input active (RO)
constexpr std::uint32_t PLX_INTCSR_DMA0_EN = 1u << 18;      // DMA channel 0 interrupt enable
constexpr std::uint32_t PLX_INTCSR_DMA1_EN = 1u << 19;      // DMA channel 1 interrupt enable

// Bridge device ids whose byte order the library knows how to set.
constexpr std::uint16_t PLX_DEVICE_9056 = 0x9056;
constexpr std::uint16_t PLX_DEVICE_906E = 0x906E;
constexpr std::uint16_t PLX_DEVICE_9080 = 0x9080;
constexpr std::uint16_t PLX_DEVICE_9656 = 0x9656;
constexpr std::uint16_t PLX_VENDOR = 0x10B5;

// Configuration space offsets.
constexpr std::uint32_t PCI_CFG_VENDOR_ID = 0x00;
constexpr std::uint32_t PCI_CFG_DEVICE_ID = 0x02;
constexpr std::uint32_t PCI_CFG_COMMAND = 0x04;
constexpr std::uint32_t PCI_CFG_STATUS = 0x06;
constexpr std::uint32_t PCI_CFG_REVISION = 0x08;
constexpr std::uint32_t PCI_CFG_BAR0 = 0x10; // BAR n at 0x10 + 4 n
constexpr std::uint32_t PCI_CFG_SUB_VENDOR_ID = 0x2C;
constexpr std::uint32_t PCI_CFG_SUB_ID = 0x2E;
constexpr std::uint32_t PCI_CFG_INTERRUPT_LINE = 0x3C;
constexpr std::uint32_t PCI_BAR_IO = 0x1; // bit 0: I/O space
constexpr std::uint32_t PCI_BAR_IO_FLAGS = 0x3;
constexpr std::uint32_t PCI_BAR_MEM_FLAGS = 0xF;
