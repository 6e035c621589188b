// PCI configuration space (type 0 header) as the stand-in and its backends
// use it: offsets of the registers and the bits the driver acts on.
#pragma once

#include <cstdint>

// clang-format off
constexpr std::uint32_t PCI_CFG_SIZE = 256; // conventional configuration space

constexpr std::uint32_t PCI_CFG_VENDOR_ID = 0x00; // 16 bits, RO
constexpr std::uint32_t PCI_CFG_DEVICE_ID = 0x02; // 16 bits, RO
constexpr std::uint32_t PCI_CFG_COMMAND = 0x04;   // 16 bits
constexpr std::uint32_t   PCI_COMMAND_IO = 1u << 0;        // I/O space decode
constexpr std::uint32_t   PCI_COMMAND_MEMORY = 1u << 1;    // memory space decode
constexpr std::uint32_t   PCI_COMMAND_MASTER = 1u << 2;    // bus master
constexpr std::uint32_t   PCI_COMMAND_INTX_OFF = 1u << 10; // INTx# disable
constexpr std::uint32_t PCI_CFG_STATUS = 0x06; // 16 bits; the error bits are W1C
constexpr std::uint32_t   PCI_STATUS_SIG_TARGET_ABORT = 1u << 11; // W1C
constexpr std::uint32_t   PCI_STATUS_REC_TARGET_ABORT = 1u << 12; // W1C
constexpr std::uint32_t   PCI_STATUS_REC_MASTER_ABORT = 1u << 13; // W1C
constexpr std::uint32_t   PCI_STATUS_ABORTS =
    PCI_STATUS_SIG_TARGET_ABORT | PCI_STATUS_REC_TARGET_ABORT | PCI_STATUS_REC_MASTER_ABORT;
constexpr std::uint32_t PCI_CFG_REVISION = 0x08;        // 8 bits, RO; class code above it
constexpr std::uint32_t PCI_CFG_CACHE_LINE = 0x0C;      // 8 bits
constexpr std::uint32_t PCI_CFG_LATENCY = 0x0D;         // 8 bits
constexpr std::uint32_t PCI_CFG_BAR0 = 0x10;            // BAR n at 0x10 + 4 n, n = 0..5
constexpr std::uint32_t   PCI_BAR_IO = 0x1;             // bit 0: I/O space
constexpr std::uint32_t   PCI_BAR_IO_FLAGS = 0x3;       // bits of an I/O BAR that are no address
constexpr std::uint32_t   PCI_BAR_MEM_FLAGS = 0xF;      // bits of a memory BAR that are no address
constexpr std::uint32_t   PCI_BAR_MEM_TYPE_MASK = 0x6;  // memory BAR: bits 1-2, the width
constexpr std::uint32_t   PCI_BAR_MEM_TYPE_64 = 0x4;    //   64 bits: the next BAR holds the top
constexpr std::uint32_t PCI_CFG_SUB_VENDOR_ID = 0x2C;   // 16 bits, RO
constexpr std::uint32_t PCI_CFG_SUB_ID = 0x2E;          // 16 bits, RO
constexpr std::uint32_t PCI_CFG_INTERRUPT_LINE = 0x3C;  // 8 bits
constexpr std::uint32_t PCI_CFG_INTERRUPT_PIN = 0x3D;   // 8 bits, RO; 0: no INTx

constexpr int PCI_BAR_COUNT = 6;
// clang-format on
