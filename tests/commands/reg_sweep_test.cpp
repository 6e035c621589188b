// No register id reaches memory outside a mapped region, and none writes a
// region that is not writable: REG_READ, REG_WRITE and REG_MOD over every id
// with bits 21-31 clear and a sample of ids with higher bits set, checked
// against the simulator's access record.
//
// Which ids must be accepted is worked out here from the board's regions
// alone, not by asking the library. The commands go straight to the
// dispatcher of a loaded library: the exports' per-call scheduling boost
// would cost two kernel calls for each of the six million commands.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qor.h"
#include "dil/dil.h"
#include "os/os_dev.h"
#include "quillbeam/sim.h"
#include "support/test_env.h"

namespace {

// The simulated QUILLBEAM board's regions as an application can know them.
struct region_model {
  unsigned size; // bytes; 0 when the BAR is not implemented
  bool memory;   // a mapped memory region
  bool writable; // open to REG_WRITE and REG_MOD
  bool config;   // configuration space
};
constexpr region_model REGIONS[8] = {
    {512, true, false, false},  // BAR 0: the bridge's registers, mapped, read only
    {256, false, false, false}, // BAR 1: I/O, never mapped nor used
    {256, true, true, false},   // BAR 2: the board's registers
    {0, false, false, false},   // BAR 3-5: not implemented
    {0, false, false, false},   {0, false, false, false},
    {256, false, false, true}, // configuration space
    {0, false, false, false},  // region 7: refused
};

enum class op { read, write, mod };

struct decoded {
  unsigned region, size, offset;
};

decoded decode(std::uint32_t id) {
  return {QUILLBEAM_REG_REGION_OF(id), QUILLBEAM_REG_SIZE_OF(id), QUILLBEAM_REG_OFFSET_OF(id)};
}

// Whether the command succeeds with this id.
bool accepted(op what, std::uint32_t id) {
  if (id >> 21) return false;
  const decoded d = decode(id);
  const region_model &r = REGIONS[d.region];
  if (r.size == 0 || d.offset + d.size > r.size) return false;
  if ((d.size == 2 && d.offset % 2) || (d.size == 4 && d.offset % 4)) return false;
  if (what != op::read) return r.writable && d.size != 3;
  if (r.memory) return d.size != 3;
  if (!r.config) return false;
  if (d.size != 3) return true;
  // Three configuration bytes come from one aligned word up to offset 252,
  // from two up to 248.
  return d.offset % 4 < 2 ? d.offset <= 252 : d.offset <= 248;
}

// Configuration words the command reads (not in the access record).
int config_reads(op what, std::uint32_t id) {
  if (what != op::read || !accepted(what, id) || !REGIONS[id & 7u].config) return 0;
  const decoded d = decode(id);
  return d.size == 3 && d.offset % 4 >= 2 ? 2 : 1;
}

// Whether the accesses the command made are the ones it must make, values
// aside: one read, one write, or a read and a write of the id's register.
bool expected_accesses(op what, std::uint32_t id, const quillbeam_sim_access *got, int n) {
  if (!accepted(what, id) || REGIONS[id & 7u].config || id == 0) return n == 0;
  const decoded d = decode(id);
  auto is = [&](const quillbeam_sim_access &a, int write) {
    return a.write == write && a.bar == static_cast<int>(d.region) &&
           a.width == static_cast<int>(d.size) && a.offset == d.offset;
  };
  switch (what) {
  case op::read:
    return n == 1 && is(got[0], 0);
  case op::write:
    return n == 1 && is(got[0], 1);
  default:
    return n == 2 && is(got[0], 0) && is(got[1], 1);
  }
}

// Inside region 2, or inside region 0 and only read.
bool safe(const quillbeam_sim_access &a) {
  const unsigned end = a.offset + static_cast<unsigned>(a.width);
  if (a.bar == 2) return end <= 256;
  return a.bar == 0 && !a.write && end <= 512;
}

// The id's fields as the public header reads and builds them (the sweep's
// model reads ids the same way): each named register against the region,
// size and offset of the board's register map.
TEST(reg_id, fields_of_the_named_registers) {
  const struct {
    std::uint32_t id;
    decoded fields;
  } cases[] = {
      {QUILLBEAM_REG_CTRL, {2, 1, 0x00}},
      {QUILLBEAM_REG_INPUT, {2, 2, 0x04}},
      {QUILLBEAM_REG_IRQ_STATUS, {2, 2, 0x08}},
      {QUILLBEAM_REG_WORD_0C, {2, 2, 0x0C}},
      {QUILLBEAM_REG_IRQ_ENABLE, {2, 2, 0x10}},
      {QUILLBEAM_REG_WORD_14, {2, 2, 0x14}},
      {QUILLBEAM_REG_INTERVAL, {2, 4, 0x18}},
      {QUILLBEAM_REG_WORD_1C, {2, 2, 0x1C}},
      {QUILLBEAM_REG_CFG_VENDOR, {6, 2, 0x00}},
      {QUILLBEAM_REG_CFG_DEVICE, {6, 2, 0x02}},
      {0x1FFFFFu, {7, 4, 0xFFFF}},
      {0xFFE00000u, {0, 1, 0}}, // bits 21-31 ignored
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    const decoded d = decode(c.id);
    EXPECT_EQ(d.region, c.fields.region);
    EXPECT_EQ(d.size, c.fields.size);
    EXPECT_EQ(d.offset, c.fields.offset);
    EXPECT_EQ(QUILLBEAM_REG_ID(d.region, d.size, d.offset), c.id & 0x1FFFFFu);
  }
}

TEST(reg_sweep, every_id_stays_inside_its_region) {
  // Most ids are refused with a line each: the log goes nowhere.
  qbtest::set_env("QUILLBEAM_DIL_LOG_FILE", qbtest::NULL_DEVICE);
  ASSERT_EQ(quillbeam_sim_configure(nullptr), 0);
  ASSERT_EQ(quillbeam_dil_init(), 0);
  device_rec *rec = device_table.slot[0];
  ASSERT_NE(rec, nullptr);
  // The board is loaded but not opened: no notification thread touches its
  // registers while the record is read.
  quillbeam_sim_access seen[16];
  while (quillbeam_sim_trace(0, seen, 16) > 0) {
  }

  std::vector<std::uint32_t> ids;
#if defined(_WIN32)
  // Under Wine every semaphore operation is a trip to the server, and two
  // million ids take most of an hour: there, every id whose register could
  // touch a region (offsets below 0x208; the largest region has 512 bytes)
  // and every 61st id beyond.
  constexpr std::uint32_t HIGH_SAMPLE = 4000;
  for (std::uint32_t id = 0; id < (1u << 21); ++id)
    if ((id >> 5) < 0x208 || id % 61 == 0) ids.push_back(id);
#else
  constexpr std::uint32_t HIGH_SAMPLE = 40000;
  ids.reserve((1u << 21) + HIGH_SAMPLE);
  for (std::uint32_t id = 0; id < (1u << 21); ++id)
    ids.push_back(id);
#endif
  const std::size_t low_ids = ids.size();
  for (int bit = 21; bit < 32; ++bit) // each high bit on ids that are valid without it
    for (const std::uint32_t low : {0x002u, 0x08Au, 0x31Au, 0x04Eu, 0x0u})
      ids.push_back(low | (1u << bit));
  std::mt19937 random(20240521);
  while (ids.size() < low_ids + HIGH_SAMPLE) {
    const std::uint32_t id = static_cast<std::uint32_t>(random());
    if (id >> 21) ids.push_back(id);
  }

  const struct {
    op what;
    std::uint32_t word;
  } commands[] = {{op::read, QUILLBEAM_IOCTL_REG_READ},
                  {op::write, QUILLBEAM_IOCTL_REG_WRITE},
                  {op::mod, QUILLBEAM_IOCTL_REG_MOD}};

  long wrong_result = 0, wrong_access = 0, unsafe = 0, accepted_ids = 0, calls = 0;
  long config_expected = 0;
  std::vector<std::string> first;
  auto note = [&](const char *what, std::uint32_t word, std::uint32_t id) {
    if (first.size() < 12) {
      std::ostringstream s;
      s << what << ": word 0x" << std::hex << word << " id 0x" << id;
      first.push_back(s.str());
    }
  };
  const int config_before = quillbeam_sim_calls("PlxPci_PciRegisterRead");
  for (const auto &c : commands) {
    for (const std::uint32_t id : ids) {
      quillbeam_reg_rec r{id, 0xA5A5A5A5u ^ id, 0x0F0F0F0Fu};
      const int result = _common_ioctl(rec, c.word, &r);
      ++calls;
      if ((result == 0) != accepted(c.what, id) || (result != 0 && result != -22)) {
        ++wrong_result;
        note("result", c.word, id);
      }
      accepted_ids += result == 0;
      config_expected += config_reads(c.what, id);
      const int n = quillbeam_sim_trace(0, seen, 16);
      for (int i = 0; i < n; ++i) {
        if (!safe(seen[i])) {
          ++unsafe;
          note("unsafe access", c.word, id);
        }
      }
      if (!expected_accesses(c.what, id, seen, n)) {
        ++wrong_access;
        note("accesses", c.word, id);
      }
    }
  }
  EXPECT_EQ(calls, 3L * static_cast<long>(ids.size()));
  EXPECT_EQ(unsafe, 0);
  EXPECT_EQ(wrong_result, 0);
  EXPECT_EQ(wrong_access, 0);
  EXPECT_GT(accepted_ids, 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_PciRegisterRead") - config_before, config_expected);
  for (const std::string &f : first)
    ADD_FAILURE() << f;
  dil_unload();
  qbtest::clear_env("QUILLBEAM_DIL_LOG_FILE");
}

} // namespace
