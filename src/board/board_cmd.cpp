// The board's configuration commands, 5 to 13. Each takes one signed 32-bit
// value; by convention -1 asks for the current setting (written back into
// the argument) and any other value is a new setting, checked against the
// command's range (the public header's QUILLBEAM_*_MAX). Out of range is
// -22 with nothing touched.
//
// The argument lives in the dispatcher's buffer; it is read and written by
// copy so that a direct caller's pointer needs no particular alignment.
#include <cstring>

#include "board/board.h"
#include "board/quillbeam_regs.h"
#include "os/os_dev.h"

namespace {

constexpr std::int32_t READ_SETTING = QUILLBEAM_SETTING_READ;

// The commands that set a register field whole take the field's range.
static_assert(QUILLBEAM_INTERVAL_COUNT_MAX == QB_INTERVAL_MASK);
static_assert(QUILLBEAM_IRQ_ENABLE_MAX == QB_IRQ_ENABLE_ALL);
static_assert(QUILLBEAM_WORD_0C_MAX == QB_WORD_MASK && QUILLBEAM_WORD_14_MAX == QB_WORD_MASK &&
              QUILLBEAM_WORD_1C_MAX == QB_WORD_MASK);
static_assert(QUILLBEAM_CTRL_BIT7_MAX == QB_CTRL_BIT7 >> QB_CTRL_BIT7_SHIFT);

// Interval count c: a time of (2c + 2) half-steps of 150 ns.
constexpr std::int32_t HALF_STEP_NS = 150;
constexpr std::int32_t NS_PER_MS = 1000000;
constexpr std::int32_t NS_PER_US = 1000;

std::int32_t load(const void *arg) {
  std::int32_t value;
  std::memcpy(&value, arg, sizeof value);
  return value;
}

void store(void *arg, std::int32_t value) {
  std::memcpy(arg, &value, sizeof value);
}

// The interval count from a time of units * ns_per_unit ns, truncated, at
// least 0. In range the product stays below 2^31.
std::int32_t count_from_time(std::int32_t units, std::int32_t ns_per_unit) {
  const std::int32_t half_steps = units * ns_per_unit / HALF_STEP_NS;
  const std::int32_t count = (half_steps - 2) / 2;
  return count < 0 ? 0 : count;
}

// The interval count back to a time, rounded to the nearest unit. In 64 bits:
// counts above what the time commands set (command 5 reaches 0xFFFFFF) would
// overflow 32.
std::int32_t time_from_count(std::int32_t count, std::int32_t ns_per_unit) {
  const std::int64_t ns = (2 * static_cast<std::int64_t>(count) + 2) * HALF_STEP_NS;
  return static_cast<std::int32_t>((ns + ns_per_unit / 2) / ns_per_unit);
}

int field_16(device_rec *rec, void *arg, volatile void *reg) {
  std::int32_t a = load(arg);
  const int result = qor_reg_field_rw(rec, &a, 0, static_cast<std::int32_t>(QB_WORD_MASK), reg,
                                      QB_WORD_HIGH_BIT, 0);
  if (result == 0) store(arg, a);
  return result;
}

int interval_field(device_rec *rec, std::int32_t *value) {
  return qor_reg_field_rw(rec, value, 0, static_cast<std::int32_t>(QB_INTERVAL_MASK),
                          board_regs(rec)->reg_interval, QB_INTERVAL_HIGH_BIT, 0);
}

// Commands 7 and 8: the interval in a unit of time. The write goes through
// a copy, so the caller's argument keeps the time it gave.
int interval_time(device_rec *rec, void *arg, std::int32_t maximum, std::int32_t ns_per_unit) {
  const std::int32_t a = load(arg);
  if (a == READ_SETTING) {
    std::int32_t count = READ_SETTING;
    const int result = interval_field(rec, &count);
    if (result != 0) return result;
    store(arg, time_from_count(count, ns_per_unit));
    return 0;
  }
  if (a < 0 || a > maximum) return -QUILLBEAM_EINVAL;
  std::int32_t count = count_from_time(a, ns_per_unit);
  return interval_field(rec, &count);
}

} // namespace

int qor_board_interval_count(device_rec *rec, void *arg) {
  std::int32_t a = load(arg);
  if (a == READ_SETTING) {
    const int result = interval_field(rec, &a);
    if (result == 0) store(arg, a);
    return result;
  }
  if (a < 0 || a > QUILLBEAM_INTERVAL_COUNT_MAX) return -QUILLBEAM_EINVAL;
  // The board's interrupt sources are held off while the count changes,
  // and the bridge's local interrupt with them; both come back as they were.
  const int disabled = qor_irq_local_disable(rec);
  const std::uint8_t ctrl = os_reg_mem_mod_u8(rec, board_regs(rec)->reg_ctrl, 0, QB_CTRL_LOW7);
  const std::uint16_t enables = os_reg_mem_mod_u16(rec, board_regs(rec)->reg_irq_enable,
                                                   QB_IRQ_ENABLE_NONE, QB_IRQ_ENABLE_BITS);
  os_reg_mem_mod_u32(rec, board_regs(rec)->reg_interval, static_cast<std::uint32_t>(a),
                     QB_INTERVAL_MASK);
  os_reg_mem_write_u8(rec, board_regs(rec)->reg_ctrl,
                      static_cast<std::uint8_t>(ctrl & QB_CTRL_KEEP));
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_enable, enables);
  if (disabled == 0) qor_irq_local_enable(rec);
  return 0;
}

int qor_board_word_14(device_rec *rec, void *arg) {
  return field_16(rec, arg, board_regs(rec)->reg_word_14);
}

int qor_board_interval_ms(device_rec *rec, void *arg) {
  return interval_time(rec, arg, QUILLBEAM_INTERVAL_MS_MAX, NS_PER_MS);
}

int qor_board_interval_us(device_rec *rec, void *arg) {
  return interval_time(rec, arg, QUILLBEAM_INTERVAL_US_MAX, NS_PER_US);
}

int qor_board_irq_enable(device_rec *rec, void *arg) {
  const std::int32_t a = load(arg);
  const auto bits = static_cast<std::uint32_t>(a);
  // Reads too are made with the local interrupt held off, so the two
  // registers are seen together.
  int disabled = qor_irq_local_disable(rec);
  int result = 0;
  if (a == READ_SETTING) {
    std::uint32_t value = os_reg_mem_read_u16(rec, board_regs(rec)->reg_irq_enable);
    if (os_reg_mem_read_u8(rec, board_regs(rec)->reg_ctrl) & QB_CTRL_IRQ_EN)
      value |= QB_IRQ_ENABLE_CTRL;
    store(arg, static_cast<std::int32_t>(value));
  } else if (bits <= QUILLBEAM_IRQ_ENABLE_MAX) {
    os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_enable, static_cast<std::uint16_t>(bits));
    os_reg_mem_mod_u8(rec, board_regs(rec)->reg_ctrl,
                      (bits & QB_IRQ_ENABLE_CTRL) ? QB_CTRL_IRQ_EN : 0, QB_CTRL_LOW7);
  } else {
    result = -QUILLBEAM_EINVAL;
  }
  if (disabled == 0) disabled = qor_irq_local_enable(rec);
  // A bridge failure is the answer even though the registers were done.
  return result != 0 ? result : disabled;
}

int qor_board_ctrl_bit7(device_rec *rec, void *arg) {
  const std::int32_t a = load(arg);
  if (a == READ_SETTING) {
    store(arg, (os_reg_mem_read_u8(rec, board_regs(rec)->reg_ctrl) & QB_CTRL_BIT7) >>
                   QB_CTRL_BIT7_SHIFT);
    return 0;
  }
  if (a < 0 || a > QUILLBEAM_CTRL_BIT7_MAX) return -QUILLBEAM_EINVAL;
  os_reg_mem_mod_u8(rec, board_regs(rec)->reg_ctrl,
                    static_cast<std::uint8_t>(a << QB_CTRL_BIT7_SHIFT), QB_CTRL_NOT_IRQ_EN);
  return 0;
}

int qor_board_input_read(device_rec *rec, void *arg) {
  store(arg, os_reg_mem_read_u16(rec, board_regs(rec)->reg_input));
  return 0;
}

int qor_board_word_0c(device_rec *rec, void *arg) {
  return field_16(rec, arg, board_regs(rec)->reg_word_0c);
}

int qor_board_word_1c(device_rec *rec, void *arg) {
  return field_16(rec, arg, board_regs(rec)->reg_word_1c);
}
