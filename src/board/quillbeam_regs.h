// The QUILLBEAM board's register block in PCI memory region 2 (BAR 2).
// Each register sits in its own 32-bit slot; its fields are indented under it.
#pragma once

#include <cstdint>

#include "platform/plx/plx9056/plx9056_regs.h"

// The board's identity in configuration space: a PLX PCI 9056 bridge with
// the maker's subsystem ids.
constexpr std::uint16_t QB_PCI_VENDOR = PLX_VENDOR;
constexpr std::uint16_t QB_PCI_DEVICE = PLX_DEVICE_9056;
constexpr std::uint16_t QB_PCI_SUB_VENDOR = PLX_VENDOR;
constexpr std::uint16_t QB_PCI_SUB_ID = 0x3460;

constexpr int QB_REGION = 2; // the region that holds the board's registers

// clang-format off
constexpr std::uint32_t QB_REG_CTRL = 0x00;              // 8-bit control and status byte
constexpr std::uint8_t    QB_CTRL_BIT7 = 0x80;           //   a setting; every other write keeps it
constexpr int             QB_CTRL_BIT7_SHIFT = 7;
constexpr std::uint8_t    QB_CTRL_IRQ_EN = 0x40;         //   control interrupt enable
constexpr std::uint8_t    QB_CTRL_IRQ_PEND = 0x08;       //   control interrupt pending, write 1 to clear
constexpr std::uint8_t    QB_CTRL_IRQ = QB_CTRL_IRQ_EN | QB_CTRL_IRQ_PEND; // both: interrupt asserted
constexpr std::uint8_t    QB_CTRL_KEEP = QB_CTRL_BIT7 | QB_CTRL_IRQ_EN;    // bits 7 and 6
constexpr std::uint8_t    QB_CTRL_LOW7 = 0x7F;           //   all but bit 7
constexpr std::uint8_t    QB_CTRL_NOT_IRQ_EN = 0xBF;     //   all but bit 6
constexpr std::uint8_t    QB_CTRL_INIT = 0x0B;           //   value INITIALIZE writes (bits 0, 1, 3)

constexpr std::uint32_t QB_REG_INPUT = 0x04;             // 16-bit input word, read only

constexpr std::uint32_t QB_REG_IRQ_STATUS = 0x08;        // 16 pending bits, write 1 to clear
constexpr std::uint16_t   QB_IRQ_STATUS_ALL = 0xFFFF;    //   acknowledges every pending bit

constexpr std::uint32_t QB_REG_WORD_0C = 0x0C;           // 16-bit value in bits 0-15

constexpr std::uint32_t QB_REG_IRQ_ENABLE = 0x10;        // 16 enables, positions of irq_status
constexpr std::uint16_t   QB_IRQ_ENABLE_NONE = 0x0000;
constexpr std::uint16_t   QB_IRQ_ENABLE_BITS = 0xFFFF;   //   all 16 enables

constexpr std::uint32_t QB_REG_WORD_14 = 0x14;           // 16-bit value in bits 0-15

constexpr std::uint32_t QB_REG_INTERVAL = 0x18;          // 32-bit; count c: (c + 1) * 300 ns
constexpr std::uint32_t   QB_INTERVAL_MASK = 0x00FFFFFF; //   the count, bits 0-23
constexpr int             QB_INTERVAL_HIGH_BIT = 23;

constexpr std::uint32_t QB_REG_WORD_1C = 0x1C;           // 16-bit value in bits 0-15

// word_0c, word_14 and word_1c keep their value in bits 0-15.
constexpr std::uint32_t QB_WORD_MASK = 0x0000FFFF;
constexpr int           QB_WORD_HIGH_BIT = 15;

// The value of QUILLBEAM_IOCTL_IRQ_ENABLE: irq_enable in bits 0-15, and in
// bit 16 the control interrupt's enable (ctrl bit 6).
constexpr std::uint32_t QB_IRQ_ENABLE_CTRL = 0x10000;
constexpr std::uint32_t QB_IRQ_ENABLE_ALL = QB_IRQ_ENABLE_CTRL | QB_IRQ_ENABLE_BITS;
// clang-format on

// The interrupt line to the bridge's local interrupt input is asserted while
// (irq_enable & irq_status) != 0 or (ctrl & QB_CTRL_IRQ) == QB_CTRL_IRQ.
