// The register routines below the commands: fill values, field access, the
// board's lock around each access, and regions the simulated board cannot
// show (a memory BAR the region table leaves unmapped).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qor.h"
#include "os/os.h"
#include "os/os_dev.h"
#include "support/board_model.h"
#include "support/core_log.h"
#include "support/deadline.h"

namespace {

// A null address yields the fill value with or without a record. The narrow values are the low
// bits of the 32-bit one: 0xDEADBEEF cut to 16 bits is 0xBEEF, and cut to 8 bits 0xEF.
TEST(reg_fill, nothing_to_read_gives_the_fill_values) {
  device_rec rec{};
  EXPECT_EQ(os_reg_mem_read_u8(nullptr, nullptr), 0xEF);
  EXPECT_EQ(os_reg_mem_read_u16(nullptr, nullptr), 0xBEEF);
  EXPECT_EQ(os_reg_mem_read_u32(nullptr, nullptr), 0xDEADBEEFu);
  EXPECT_EQ(os_reg_mem_read_u8(&rec, nullptr), 0xEF);
  EXPECT_EQ(os_reg_mem_read_u16(&rec, nullptr), 0xBEEF);
  EXPECT_EQ(os_reg_mem_read_u32(&rec, nullptr), 0xDEADBEEFu);
  // These take a record and an offset instead of an address, so the null record is what leaves
  // nothing to read. Asking for the lock must do no harm when there is no record to hold one.
  EXPECT_EQ(os_reg_pci_read(nullptr, os_lock::take, 0), 0xDEADBEEFu);
  EXPECT_EQ(os_reg_pci_read_u8(nullptr, os_lock::take, 0), 0xEF);
  EXPECT_EQ(os_reg_pci_read_u16(nullptr, os_lock::take, 2), 0xBEEF);
  EXPECT_EQ(os_reg_pci_read_u32(nullptr, os_lock::held, 4), 0xDEADBEEFu);
  // A null address is neither read nor written.
  os_reg_mem_write_u8(&rec, nullptr, 1);
  os_reg_mem_write_u16(nullptr, nullptr, 1);
  os_reg_mem_write_u32(&rec, nullptr, 1);
  // A modify returns what it read before the change, so without an address it hands back the fill
  // value of its width.
  EXPECT_EQ(os_reg_mem_mod_u8(&rec, nullptr, 1, 1), 0xEF);
  EXPECT_EQ(os_reg_mem_mod_u16(nullptr, nullptr, 1, 1), 0xBEEF);
  EXPECT_EQ(os_reg_mem_mod_u32(&rec, nullptr, 1, 1), 0xDEADBEEFu);
}

TEST(reg_mem, widths_and_modify_on_plain_memory) {
  // Outside any simulated mapping the routines are plain volatile accesses.
  alignas(4) std::array<std::uint8_t, 8> mem = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(os_reg_mem_read_u8(nullptr, &mem[1]), 0x22);
  // The expected values assume little-endian memory: bytes 0x33 and 0x44 at offset 2 read as
  // 0x4433.
  EXPECT_EQ(os_reg_mem_read_u16(nullptr, &mem[2]), 0x4433);
  EXPECT_EQ(os_reg_mem_read_u32(nullptr, &mem[4]), 0x88776655u);
  // Mask bits come from the value, the rest from memory: 0x2211 & ~0x0FF0 is 0x2001, 0xABCD &
  // 0x0FF0 is 0x0BC0, together 0x2BC1. The call itself returns the old 0x2211.
  EXPECT_EQ(os_reg_mem_mod_u16(nullptr, &mem[0], 0xABCD, 0x0FF0), 0x2211);
  EXPECT_EQ(os_reg_mem_read_u16(nullptr, &mem[0]), 0x2BC1);
  EXPECT_EQ(os_reg_mem_mod_u32(nullptr, &mem[4], 0, 0xFFFFFFFF), 0x88776655u);
  EXPECT_EQ(os_reg_mem_read_u32(nullptr, &mem[4]), 0u);
  // The neighbour at offset 2 must keep 0x33, which shows that the byte write is not widened to a
  // 16- or 32-bit access.
  os_reg_mem_write_u8(nullptr, &mem[3], 0x99);
  EXPECT_EQ(mem[3], 0x99);
  EXPECT_EQ(mem[2], 0x33);
}

// The argument goes both ways: -1 asks for a read, another value within minimum and maximum is
// written, and on success the field as read back replaces it. A refusal, -22, leaves both the
// argument and the register as they were.
TEST(reg_field, bit_fields_of_a_32_bit_register) {
  struct field_case {
    const char *name;
    std::uint32_t before;
    std::int32_t arg, minimum, maximum;
    int high, low;
    int result;
    std::int32_t arg_out;
    std::uint32_t after;
  };
  // Writing 0x5 to bits 7-4 of 0xFFFFFFFF clears the old nibble first and gives 0xFFFFFF5F. In the
  // whole-word row -1 lies inside the permitted range and still means read, so the register keeps
  // 0x12345678.
  const field_case cases[] = {
      {"read bits 23-0", 0xAB123456, -1, 0, 0xFFFFFF, 23, 0, 0, 0x123456, 0xAB123456},
      {"write bits 23-0", 0xAB123456, 0x654321, 0, 0xFFFFFF, 23, 0, 0, 0x654321, 0xAB654321},
      {"write bits 7-4", 0xFFFFFFFF, 0x5, 0, 15, 7, 4, 0, 0x5, 0xFFFFFF5F},
      {"read bits 7-4", 0x000000A0, -1, 0, 15, 7, 4, 0, 0xA, 0x000000A0},
      {"the whole word", 0x12345678, -1, INT32_MIN, INT32_MAX, 31, 0, 0,
       static_cast<std::int32_t>(0x12345678), 0x12345678},
      {"bit 31 alone", 0x80000000, -1, 0, 1, 31, 31, 0, 1, 0x80000000},
      {"above the maximum", 0x1, 0x10000, 0, 0xFFFF, 15, 0, -22, 0x10000, 0x1},
      {"below the minimum", 0x1, 2, 3, 9, 15, 0, -22, 2, 0x1},
      {"negative, not -1", 0x1, -2, 0, 0xFFFF, 15, 0, -22, -2, 0x1},
      // The register decides what comes back: bits beyond the field are not
      // written, so a value wider than the field reads back cut.
      {"wider than the field", 0x0, 0x1F, 0, 0x1F, 3, 0, 0, 0xF, 0xF},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The register and the argument are set up afresh for each row, so no row depends on what an
    // earlier one wrote.
    alignas(4) volatile std::uint32_t reg = c.before;
    std::int32_t arg = c.arg;
    EXPECT_EQ(qor_reg_field_rw(nullptr, &arg, c.minimum, c.maximum, &reg, c.high, c.low), c.result);
    EXPECT_EQ(arg, c.arg_out);
    EXPECT_EQ(reg, c.after);
  }
}

// A record whose regions are plain memory: what the region table and the
// checks make of regions the simulated board does not have.
class reg_regions : public qbtest::core_log {
protected:
  void SetUp() override {
    core_log::SetUp();
    rec_ = new device_rec{};
    ASSERT_EQ(os_spinlock_create(&rec_->spinlock), 0);
    // Every region gets its own number first; the assignment to BAR 4 below replaces the whole
    // entry and therefore has to repeat its index.
    for (int i = 0; i < 6; ++i)
      rec_->bar[i].index = i;
    // BAR 3: a memory region left unmapped; BAR 4: a mapped memory region,
    // writable; BAR 5: an I/O region.
    rec_->bar[3].size = 256;
    // The nonzero offset is not added to an access: vaddr already points at the region's first
    // byte, and the cases expect register offset 0x10 to reach mem_[0x10].
    rec_->bar[4] = {.index = 4,
                    .offset = 0x20,
                    .raw = 0,
                    .flag_bits = 0,
                    .io = 0,
                    .phys = 0,
                    .size = 256,
                    .writable = 1,
                    .mapped = 1,
                    .vaddr = mem_.data(),
                    .dev = rec_};
    rec_->bar[5].size = 256;
    rec_->bar[5].io = 1;
    rec_->bar[5].writable = 1;
  }
  void TearDown() override {
    os_spinlock_destroy(&rec_->spinlock);
    delete rec_;
    core_log::TearDown();
  }
  // Calls the service directly, without the dispatcher, and passes back the record's value even
  // after a refusal, so a case can check that a refused command left it alone.
  int run(ioctl_service service, std::uint32_t id, std::uint32_t value, std::uint32_t mask,
          std::uint32_t *out) {
    quillbeam_reg_rec r{id, value, mask};
    const int result = service(rec_, &r);
    *out = r.value;
    return result;
  }

  alignas(4) std::array<std::uint8_t, 256> mem_{};
  device_rec *rec_ = nullptr;
};

TEST_F(reg_regions, unmapped_io_and_mapped_regions) {
  mem_[0x10] = 0x34;
  mem_[0x11] = 0x12;
  struct region_case {
    const char *name;
    ioctl_service service;
    std::uint32_t id, value, mask;
    int result;
    std::uint32_t value_out;
  };
  // The 16-bit read joins 0x34 and 0x12 into 0x1234. The modify that follows works on the same
  // byte and leaves the caller's value at 0xF0 instead of returning the old contents. The last row
  // asks for one byte at 0x100, just past a region of 256 bytes.
  const region_case cases[] = {
      {"unmapped memory region", qor_reg_read, QUILLBEAM_REG_ID(3, 2, 0), 7, 0, -22, 7},
      {"unmapped memory region, write", qor_reg_write, QUILLBEAM_REG_ID(3, 1, 0), 7, 0, -22, 7},
      {"mapped memory region", qor_reg_read, QUILLBEAM_REG_ID(4, 2, 0x10), 7, 0, 0, 0x1234},
      {"mapped writable region, modify", qor_reg_mod, QUILLBEAM_REG_ID(4, 1, 0x10), 0xF0, 0xF0, 0,
       0xF0},
      {"I/O region, read", qor_reg_read, QUILLBEAM_REG_ID(5, 4, 0), 7, 0, -22, 7},
      {"I/O region, writable but I/O", qor_reg_write, QUILLBEAM_REG_ID(5, 4, 0), 7, 0, -22, 7},
      {"I/O region past its end", qor_reg_read, QUILLBEAM_REG_ID(5, 1, 0x100), 7, 0, -22, 7},
  };
  for (const region_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t out = 0;
    EXPECT_EQ(run(c.service, c.id, c.value, c.mask, &out), c.result);
    EXPECT_EQ(out, c.value_out);
  }
  // 0x34 with its high nibble replaced by 0xF gives 0xF4; the low nibble lies outside the mask.
  EXPECT_EQ(mem_[0x10], 0xF4);
  // The ids in the log pack the region in bits 0-2, the size less one in bits 3-4 and the offset
  // from bit 5: region 3 with size 2 is 3 + 8 = 0xB, and region 5 at 0x100 is 0x2005. The I/O
  // refusals within the region's size add no line here.
  EXPECT_EQ(logged_lines("_reg_validate"),
            (std::vector<std::string>{
                "142. _reg_validate: Region not accessible: 0xB",
                "142. _reg_validate: Region not accessible: 0x3",
                "153. _reg_validate: register definition extends beyond "
                "end of region: 0x2005",
            }));
}

// Given the record, each access waits for the board's lock; given null it
// does not. The lock is held by another thread here.
TEST(reg_lock, a_record_means_the_board_lock) {
  device_rec rec{};
  ASSERT_EQ(os_spinlock_create(&rec.spinlock), 0);
  alignas(4) volatile std::uint32_t reg = 0x5;
  std::promise<void> held, release;
  std::thread holder([&] {
    os_spinlock_lock(&rec.spinlock);
    // Signalled after the lock is taken, so the test goes on only once the lock is really held.
    held.set_value();
    release.get_future().wait();
    os_spinlock_unlock(&rec.spinlock);
  });
  constexpr std::chrono::seconds limit{30};
  qbtest::within("the holder thread to take the board's lock", limit,
                 [&] { held.get_future().wait(); });

  // The read runs in its own thread so that a wrongly taken lock shows as a missed deadline and
  // not as a hang of the test itself.
  auto unlocked =
      std::async(std::launch::async, [&] { return os_reg_mem_read_u32(nullptr, &reg); });
  EXPECT_EQ(qbtest::within("a read given a null record while the board's lock is held "
                           "(a null record took a lock)",
                           limit, [&] { return unlocked.get(); }),
            0x5u);

  auto locked =
      std::async(std::launch::async, [&] { return os_reg_mem_mod_u32(&rec, &reg, 0xA, 0xF); });
  // The timeout is the expected outcome, so a slow machine cannot make this fail. It is an EXPECT
  // because the lines below must still release the holder, or its thread could never be joined.
  EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the access did not wait for the board's lock";
  release.set_value();
  qbtest::within("the holder thread to release the board's lock", limit, [&] { holder.join(); });
  // The modify returns the old 0x5 and stores 0xA, since the mask 0xF covers the whole low nibble.
  EXPECT_EQ(qbtest::within("the locked access to end once the lock was released", limit,
                           [&] { return locked.get(); }),
            0x5u);
  EXPECT_EQ(reg, 0xAu);
  os_spinlock_destroy(&rec.spinlock);
}

} // namespace
