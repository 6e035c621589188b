// The simulated QUILLBEAM board's register block (BAR 2), as the model
// implements it. Written out here on purpose rather than taken from the
// library's own register map: the two are compared by a test, so an offset
// that is wrong in one of them cannot look right on both sides.
#pragma once

#include <cstdint>

// clang-format off
// The board's identity in configuration space: a 9056 bridge with the
// maker's subsystem ids.
constexpr std::uint16_t SIM_QB_PCI_VENDOR = 0x10B5;
constexpr std::uint16_t SIM_QB_PCI_DEVICE = 0x9056;
constexpr std::uint16_t SIM_QB_PCI_SUB_VENDOR = 0x10B5;
constexpr std::uint16_t SIM_QB_PCI_SUB_ID = 0x3460;

constexpr int SIM_QB_BAR = 2; // the BAR that holds the block

constexpr std::uint32_t SIM_QB_CTRL = 0x00;          // 8-bit control and status byte
constexpr std::uint8_t    SIM_QB_CTRL_IRQ_EN = 0x40; //   control interrupt enable
constexpr std::uint8_t    SIM_QB_CTRL_PEND = 0x08;   //   control interrupt pending, W1C
constexpr std::uint32_t SIM_QB_INPUT = 0x04;         // 16-bit input word, RO
constexpr std::uint32_t SIM_QB_IRQ_STATUS = 0x08;    // 16 pending bits, W1C
constexpr std::uint32_t SIM_QB_WORD_0C = 0x0C;       // storage
constexpr std::uint32_t SIM_QB_IRQ_ENABLE = 0x10;    // 16 enables, positions of irq_status
constexpr std::uint32_t SIM_QB_WORD_14 = 0x14;       // storage
constexpr std::uint32_t SIM_QB_INTERVAL = 0x18;      // storage, 32 bits
constexpr std::uint32_t SIM_QB_WORD_1C = 0x1C;       // storage
// clang-format on
