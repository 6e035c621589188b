// The simulator's QUILLBEAM register table is written out on its own; it
// must name the same offsets and bits as the library's register map.
#include <gtest/gtest.h>

#include "board/quillbeam_regs.h"
#include "platform/plx/sim/sim_quillbeam_regs.h"

namespace {

TEST(sim_table, board_registers_agree_with_the_library) {
  struct row {
    const char *name;
    std::uint32_t library, simulator;
  };
  const row rows[] = {
      {"vendor", QB_PCI_VENDOR, SIM_QB_PCI_VENDOR},
      {"device", QB_PCI_DEVICE, SIM_QB_PCI_DEVICE},
      {"subsystem vendor", QB_PCI_SUB_VENDOR, SIM_QB_PCI_SUB_VENDOR},
      {"subsystem id", QB_PCI_SUB_ID, SIM_QB_PCI_SUB_ID},
      {"region", static_cast<std::uint32_t>(QB_REGION), static_cast<std::uint32_t>(SIM_QB_BAR)},
      {"ctrl", QB_REG_CTRL, SIM_QB_CTRL},
      {"ctrl irq enable", QB_CTRL_IRQ_EN, SIM_QB_CTRL_IRQ_EN},
      {"ctrl irq pending", QB_CTRL_IRQ_PEND, SIM_QB_CTRL_PEND},
      {"input", QB_REG_INPUT, SIM_QB_INPUT},
      {"irq status", QB_REG_IRQ_STATUS, SIM_QB_IRQ_STATUS},
      {"word 0c", QB_REG_WORD_0C, SIM_QB_WORD_0C},
      {"irq enable", QB_REG_IRQ_ENABLE, SIM_QB_IRQ_ENABLE},
      {"word 14", QB_REG_WORD_14, SIM_QB_WORD_14},
      {"interval", QB_REG_INTERVAL, SIM_QB_INTERVAL},
      {"word 1c", QB_REG_WORD_1C, SIM_QB_WORD_1C},
  };
  for (const row &r : rows)
    EXPECT_EQ(r.library, r.simulator) << r.name;
}

} // namespace
