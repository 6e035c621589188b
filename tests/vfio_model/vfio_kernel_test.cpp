// What the real kernel and the real 9056 do that a plain model would not:
// an interrupt line that cannot be had, a fork while BARs are mapped, an
// EIO from a device whose memory decoding is off, a removal while handles
// are held, the write-1-to-clear bits of INTCSR, and interrupt sources the
// driver core does not serve.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <linux/vfio.h>

#include "platform/plx/plx9056/plx9056_regs.h"
#include "platform/plx/plx_mmio.h"
#include "support/deadline.h"
#include "vfio_fixture.h"
#include "vfio_model_sim.h"

namespace vfiotest {
namespace {

constexpr std::uint16_t PLX = 0x10B5;
constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFF;
constexpr auto DEADLINE = std::chrono::seconds(10);

plx_interrupt flags(std::uint8_t f) {
  plx_interrupt record{};
  record.flags = f;
  return record;
}

plx_device_key any_key() {
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  return key;
}

// A 9056 at register level for what the simulator's bridge leaves out:
// INTCSR's write-1-to-clear bits, the PCI doorbell (write 1 to clear) that
// raises INTA# through INTCSR bits 9 and 8, and the outbound post queue's
// mask. Every INTCSR write is kept.
struct bridge_device {
  std::uint32_t config[64] = {};
  std::uint32_t bar0[128] = {};
  std::uint32_t bar2[64] = {};
  std::vector<std::uint32_t> intcsr_writes;
  bool masked = false;
  vfio_model_backing backing{};

  std::uint32_t &reg(std::uint32_t offset) { return bar0[offset / 4]; }

  bool asserted() {
    std::uint32_t intcsr = reg(PLX_REG_INTCSR);
    return (intcsr & PLX_INTCSR_PCI_EN) && (intcsr & PLX_INTCSR_DOORBELL_EN) &&
           reg(PLX_REG_L2PDBELL) != 0;
  }

  std::uint32_t intcsr_read() {
    std::uint32_t value = reg(PLX_REG_INTCSR) & ~PLX_INTCSR_RO_MASK;
    if (reg(PLX_REG_L2PDBELL)) value |= PLX_INTCSR_DOORBELL_ACTIVE;
    return value;
  }

  void intcsr_write(std::uint32_t value) {
    intcsr_writes.push_back(value);
    std::uint32_t &r = reg(PLX_REG_INTCSR);
    std::uint32_t kept = PLX_INTCSR_RO_MASK | PLX_INTCSR_W1C_MASK;
    r = (r & kept) | (value & ~kept);
    r &= ~(value & PLX_INTCSR_W1C_MASK);
  }

  bridge_device() {
    config[0] = 0x905610B5;
    config[4] = 0xFEB00000; // BAR 0
    config[6] = 0xFEB01000; // BAR 2
    config[15] = 0x0100;    // interrupt pin A
    backing.context = this;
    backing.config_read = [](void *c, std::uint16_t offset, std::uint32_t *value) -> PLX_STATUS {
      *value = static_cast<bridge_device *>(c)->config[offset / 4];
      return PLX_STATUS_OK;
    };
    backing.config_write = [](void *c, std::uint16_t offset, std::uint32_t value) -> PLX_STATUS {
      static_cast<bridge_device *>(c)->config[offset / 4] = value;
      return PLX_STATUS_OK;
    };
    // The core and the port reach these registers in whole 32-bit words.
    backing.bar_read = [](void *c, int bar, std::uint32_t offset, int) {
      auto *d = static_cast<bridge_device *>(c);
      if (bar == 2) return d->bar2[offset / 4];
      return offset == PLX_REG_INTCSR ? d->intcsr_read() : d->reg(offset & ~3u);
    };
    backing.bar_write = [](void *c, int bar, std::uint32_t offset, int, std::uint32_t value) {
      auto *d = static_cast<bridge_device *>(c);
      if (bar == 2)
        d->bar2[offset / 4] = value;
      else if (offset == PLX_REG_INTCSR)
        d->intcsr_write(value);
      else if (offset == PLX_REG_L2PDBELL)
        d->reg(offset) &= ~value;
      else
        d->reg(offset & ~3u) = value;
    };
    backing.irq_connect = [](void *, void (*)(void *), void *) {};
    backing.irq_look = [](void *c) {
      auto *d = static_cast<bridge_device *>(c);
      if (d->masked || !d->asserted()) return false;
      d->masked = true;
      return true;
    };
    backing.irq_unmask = [](void *c) { static_cast<bridge_device *>(c)->masked = false; };
    backing.bar_size[0] = 512;
    backing.bar_size[2] = 256;
  }
};

class kernel : public model {
protected:
  const plx_backend &b = plx_backend_vfio;
  plx_device_object object{};
  bool attached = false;

  void attach() {
    char why[200] = "";
    ASSERT_EQ(b.attach("", why, sizeof why), 0) << why;
    attached = true;
  }
  void open_first() {
    plx_device_key key = any_key();
    ASSERT_EQ(b.device_find(&key, 0), PLX_STATUS_OK);
    ASSERT_EQ(b.device_open(&key, &object), PLX_STATUS_OK) << all_reports();
  }
  void TearDown() override {
    if (attached) b.detach();
    EXPECT_EQ(vfio_model_open_count(), 0) << "everything given back";
    model::TearDown();
  }
};

// A line shared without PCI 2.3 masking (EBUSY), or none routed to the slot
// (ENODEV): the board still opens and its registers work; the interrupt
// operations fail, and the message says why. ENODEV is no removal.
struct no_line {
  const char *name;
  int error;
  PLX_STATUS status;
  const char *said;
};
const no_line no_lines[] = {
    {"shared_line", EBUSY, PLX_STATUS_IN_USE, "no PCI 2.3 interrupt disable"},
    {"no_line_routed", ENODEV, PLX_STATUS_UNSUPPORTED, "no interrupt is routed to its slot"},
};

class interrupt_refused : public kernel, public ::testing::WithParamInterface<no_line> {};

TEST_P(interrupt_refused, the_board_opens_without_its_interrupt) {
  bridge_device board;
  int dev =
      vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &board.backing));
  vfio_model_intx_error(dev, GetParam().error);
  attach();
  open_first();
  void *bar2 = nullptr;
  ASSERT_EQ(b.bar_map(&object, 2, &bar2), PLX_STATUS_OK);
  board.bar2[3] = 0x1234;
  EXPECT_EQ(plx_mmio_read_u32(static_cast<unsigned char *>(bar2) + 12), 0x1234u);
  plx_interrupt sources = flags(0x07);
  plx_notify_object event{};
  EXPECT_EQ(b.notify_register(&object, &sources, &event), GetParam().status);
  EXPECT_EQ(b.interrupt_enable(&object, &sources), GetParam().status);
  EXPECT_EQ(b.interrupt_disable(&object, &sources), PLX_STATUS_OK);
  EXPECT_NE(all_reports().find(GetParam().said), std::string::npos) << all_reports();
  EXPECT_EQ(b.bar_unmap(&object, bar2), PLX_STATUS_OK);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(kernel, interrupt_refused, ::testing::ValuesIn(no_lines),
                         [](const auto &info) { return std::string(info.param.name); });

// A child forked while a BAR is mapped must not inherit the mapping: it
// would hold the device, and a removal would wait for the child.
TEST_F(kernel, mapped_bars_are_left_out_of_a_fork) {
  plain_device plain(PLX, 0x9056, 512, 4096);
  vfio_model_device d = model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing);
  d.mmap_bars = 1u << 2;
  vfio_model_add(d);
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  std::size_t length = 0;
  void *bar2 = vfio_region_mmap(device, 2, &length);
  ASSERT_NE(bar2, nullptr);
  EXPECT_EQ(vfio_model_fork_exposed(), 0);
  vfio_region_munmap(bar2, length);
  vfio_device_close(device);
  delete device;
}

// EIO from a BAR access: memory decoding may be off for a moment; the device
// is not taken for gone, and works again once the kernel lets it.
TEST_F(kernel, an_eio_is_not_a_removal) {
  plain_device plain(PLX, 0x9056);
  int dev =
      vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing));
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  plain.bars[2][1] = 0xBEEF;
  vfio_model_bar_error(dev, EIO);
  EXPECT_EQ(vfio_region_read(device, 2, 4, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(device->gone.load());
  vfio_model_bar_error(dev, 0);
  EXPECT_EQ(vfio_region_read(device, 2, 4, 4), 0xBEEFu);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::timeout);
  vfio_device_close(device);
  delete device;
}

// Odd but legal region answers: a region info shorter than the BAR, with a
// capability chain the record has no room for, and a region that offers
// mmap and refuses it. The port keeps to the size it was told and reaches
// the refused region through reads and writes.
TEST_F(kernel, a_short_region_info_and_a_refused_mmap) {
  plain_device plain(PLX, 0x9056);
  int dev =
      vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing));
  vfio_model_odd_short_region(dev, 0, 64);
  vfio_model_odd_mmap_refused(dev, 2);
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  EXPECT_EQ(device->regions[0].size, 64u);
  plain.bars[0][15] = 0x1234;
  EXPECT_EQ(vfio_region_read(device, 0, 60, 4), 0x1234u);
  EXPECT_EQ(vfio_region_read(device, 0, 64, 4), 0xFFFFFFFFu) << "past the size it was told";
  vfio_region_write(device, 0, 0x68, 4, 0x900);
  EXPECT_EQ(plain.bars[0][0x68 / 4], 0u);
  std::size_t length = 0;
  EXPECT_NE(device->regions[2].flags & VFIO_REGION_INFO_FLAG_MMAP, 0u);
  EXPECT_EQ(vfio_region_mmap(device, 2, &length), nullptr);
  vfio_region_write(device, 2, 8, 4, 0xBEEF);
  EXPECT_EQ(plain.bars[2][2], 0xBEEFu);
  EXPECT_EQ(vfio_region_read(device, 2, 8, 4), 0xBEEFu);
  vfio_device_close(device);
  delete device;
  EXPECT_EQ(vfio_model_open_count(), 0);
}

// The kernel asks for the device back while the application holds it: the
// port lets go of the device fd, its mappings and its group at once, so the
// removal completes; the handles then fail, the old mapping reads all ones,
// and the close that comes later reports nothing.
TEST_F(kernel, a_removal_completes_while_the_handles_are_held) {
  bridge_device board;
  vfio_model_device d = model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &board.backing);
  d.mmap_bars = 0;
  int dev = vfio_model_add(d);
  attach();
  open_first();
  void *bar2 = nullptr;
  ASSERT_EQ(b.bar_map(&object, 2, &bar2), PLX_STATUS_OK);
  plx_interrupt sources = flags(0x04);
  plx_notify_object event{};
  ASSERT_EQ(b.notify_register(&object, &sources, &event), PLX_STATUS_OK);
  auto waiter =
      std::async(std::launch::async, [&] { return b.notify_wait(&object, &event, NO_LIMIT); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  vfio_model_remove(dev);
  ASSERT_EQ(waiter.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(waiter.get(), PLX_STATUS_INVALID_OBJECT);
  EXPECT_EQ(vfio_model_device_held(dev), 0) << "the removal waits for nothing of ours";
  EXPECT_EQ(plx_mmio_read_u32(static_cast<unsigned char *>(bar2) + 12), 0xFFFFFFFFu);
  EXPECT_EQ(b.notify_wait(&object, &event, NO_LIMIT), PLX_STATUS_INVALID_OBJECT);
  reports().clear();
  EXPECT_EQ(b.bar_unmap(&object, bar2), PLX_STATUS_OK);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
  EXPECT_EQ(all_reports(), "") << "after a removal the kernel's refusals are no failures";
}

// The same with a mapped BAR and nobody waiting: the next call on the
// device finds the request and lets go; the application's pointer then
// reads all ones rather than faulting.
TEST_F(kernel, a_removal_is_found_by_the_next_call) {
  plain_device plain(PLX, 0x9056, 512, 4096);
  vfio_model_device d = model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing);
  d.mmap_bars = 1u << 2;
  int dev = vfio_model_add(d);
  attach();
  open_first();
  void *bar2 = nullptr;
  ASSERT_EQ(b.bar_map(&object, 2, &bar2), PLX_STATUS_OK);
  vfio_model_ram(dev, 2)[1] = 0x5A5A;
  EXPECT_EQ(plx_mmio_read_u32(static_cast<unsigned char *>(bar2) + 4), 0x5A5Au);
  vfio_model_remove(dev);
  void *again = nullptr;
  EXPECT_EQ(b.bar_map(&object, 2, &again), PLX_STATUS_INVALID_OBJECT);
  EXPECT_EQ(vfio_model_device_held(dev), 0);
  EXPECT_EQ(plx_mmio_read_u32(static_cast<unsigned char *>(bar2) + 4), 0xFFFFFFFFu);
  EXPECT_EQ(b.bar_unmap(&object, bar2), PLX_STATUS_OK);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
}

// INTCSR is written read-modify-write: a write-1-to-clear status bit read
// as 1 is not written back (it would be cleared unseen), nor is any
// read-only bit.
TEST_F(kernel, intcsr_write_back_keeps_status_bits_out) {
  bridge_device board;
  board.reg(PLX_REG_INTCSR) = PLX_INTCSR_PARITY_ACTIVE | PLX_INTCSR_PM_ACTIVE | 0x0F000000;
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &board.backing));
  attach();
  open_first();
  plx_interrupt sources = flags(0x07);
  EXPECT_EQ(b.interrupt_enable(&object, &sources), PLX_STATUS_OK);
  EXPECT_EQ(b.interrupt_disable(&object, &sources), PLX_STATUS_OK);
  ASSERT_FALSE(board.intcsr_writes.empty());
  for (std::uint32_t written : board.intcsr_writes)
    EXPECT_EQ(written & PLX_INTCSR_NOT_WRITTEN, 0u) << std::hex << written;
  EXPECT_TRUE(board.reg(PLX_REG_INTCSR) & PLX_INTCSR_PARITY_ACTIVE);
  EXPECT_TRUE(board.reg(PLX_REG_INTCSR) & PLX_INTCSR_PM_ACTIVE);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
}

// Sources the core does not serve are turned off when the device starts;
// one enabled behind its back that fires is acknowledged, masked and
// reported once, rather than firing again at every unmask.
TEST_F(kernel, unserved_sources_are_turned_off_and_quieted) {
  bridge_device board;
  board.reg(PLX_REG_INTCSR) = PLX_INTCSR_UNSERVED_EN;
  int dev =
      vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &board.backing));
  attach();
  open_first();
  EXPECT_EQ(board.reg(PLX_REG_INTCSR) & PLX_INTCSR_UNSERVED_EN, 0u);
  EXPECT_TRUE(board.reg(PLX_REG_OPQIM) & PLX_OPQ_IRQ);

  plx_interrupt sources = flags(0x37);
  plx_notify_object event{};
  ASSERT_EQ(b.notify_register(&object, &sources, &event), PLX_STATUS_OK);
  plx_interrupt enabled = flags(0x07);
  ASSERT_EQ(b.interrupt_enable(&object, &enabled), PLX_STATUS_OK);
  void *bar0 = nullptr;
  ASSERT_EQ(b.bar_map(&object, 0, &bar0), PLX_STATUS_OK);
  auto *intcsr = static_cast<unsigned char *>(bar0) + PLX_REG_INTCSR;
  for (int round = 0; round < 2; ++round) {
    int unmasks = vfio_model_unmask_count(dev);
    board.reg(PLX_REG_L2PDBELL) = 0x80000001;
    plx_mmio_write_u32(intcsr, plx_mmio_read_u32(intcsr) | PLX_INTCSR_DOORBELL_EN);
    EXPECT_EQ(b.notify_wait(&object, &event, 200), PLX_STATUS_TIMEOUT);
    EXPECT_LE(vfio_model_unmask_count(dev) - unmasks, 2) << "the line fired again and again";
    EXPECT_EQ(board.reg(PLX_REG_L2PDBELL), 0u) << "acknowledged";
    EXPECT_EQ(board.reg(PLX_REG_INTCSR) & PLX_INTCSR_DOORBELL_EN, 0u) << "masked";
  }
  std::size_t said = 0;
  for (const std::string &line : reports())
    if (line.find("does not serve") != std::string::npos) ++said;
  EXPECT_EQ(said, 1u) << all_reports();
  EXPECT_EQ(b.bar_unmap(&object, bar0), PLX_STATUS_OK);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
}

} // namespace
} // namespace vfiotest
