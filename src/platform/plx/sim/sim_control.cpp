// The simulator's control interface (quillbeam/sim.h): the hardware side of
// the simulated bus, exported from the library for tests and tools.
#include <cstdio>
#include <cstring>

#include "platform/plx/plx_backend.h"
#include "platform/plx/sim/sim_internal.h"
#include "platform/plx/sim/sim_quillbeam_regs.h"
#include "quillbeam/sim.h"

namespace {

// Largest value the 16-bit input and status registers hold; larger arguments are refused rather
// than silently truncated.
constexpr unsigned WORD16 = 0xFFFF;
constexpr char DEFAULT_LIST[] = "quillbeam";

// A parsed list waiting to be installed by configure.
struct configure_job {
  const char *text;
  sim_list list;
};

// Parsing comes first, so a refused list returns before the bus, the reported version, planned
// faults or call counts are touched. The resets run only once the new bus is in place.
int install_configuration(void *context) {
  configure_job *job = static_cast<configure_job *>(context);
  char why[160];
  // The reason text stays in this local buffer; the caller gets just the error code.
  if (sim_list_parse(job->text, &job->list, why, sizeof why) != 0) return -QUILLBEAM_EINVAL;
  int result = sim_bus_install(job->list);
  if (result != 0) return result;
  sim_api_version_set(PLX_API_MAJOR, PLX_API_MINOR, PLX_API_REVISION);
  plx_faults_reset();
  plx_calls_reset();
  sim_mark_configured();
  return 0;
}

// A QUILLBEAM board of the current bus, locked into `hold`; null if none.
sim_device *board_locked(int dev, std::unique_lock<std::mutex> &hold) {
  // The model is constant once the bus is built, so it can be checked before locking. The lock
  // moves into the caller's `hold` and outlives this function.
  sim_device *d = sim_device_get(dev);
  if (!d || !d->model->board) return nullptr;
  hold = std::unique_lock<std::mutex>(d->lock);
  return d;
}

} // namespace

extern "C" {

// Null selects the default list of one board, while an empty string is a valid list that gives a
// bus with no devices.
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_configure(const char *list) {
  static configure_job job; // guarded by the attach lock taken below
  job.text = list ? list : DEFAULT_LIST;
  return plx_while_detached(install_configuration, &job);
}

// Lasts until the next successful configure, which restores the PLX_API_* values.
QUILLBEAM_API void QUILLBEAM_CALL quillbeam_sim_set_api_version(int major, int minor,
                                                                int revision) {
  sim_api_version_set(major, minor, revision);
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_set_input(int dev, unsigned word) {
  std::unique_lock<std::mutex> hold;
  sim_device *d = board_locked(dev, hold);
  if (!d) return -QUILLBEAM_ENODEV;
  if (word > WORD16) return -QUILLBEAM_EINVAL;
  // The input word does not feed the interrupt line, so no bridge update is needed here.
  d->board.input = static_cast<std::uint16_t>(word);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_status(int dev, unsigned bits) {
  std::unique_lock<std::mutex> hold;
  sim_device *d = board_locked(dev, hold);
  if (!d) return -QUILLBEAM_ENODEV;
  if (bits > WORD16) return -QUILLBEAM_EINVAL;
  // Bits accumulate until the driver writes ones to clear them: 0x0001 raised with 0x0004 gives
  // 0x0005, and writing 0x0001 then leaves 0x0004. The line asserts only for bits also set in
  // irq_enable.
  d->board.irq_status = static_cast<std::uint16_t>(d->board.irq_status | bits);
  sim_bridge_update(d);
  // Comes last because it may release the lock to run the driver's routine; device state must not
  // be touched after it.
  sim_bridge_interrupt(d, hold);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_ctrl(int dev) {
  std::unique_lock<std::mutex> hold;
  sim_device *d = board_locked(dev, hold);
  if (!d) return -QUILLBEAM_ENODEV;
  // The pending bit is latched even with the control interrupt disabled, and drives the line once
  // SIM_QB_CTRL_IRQ_EN is set too.
  d->board.ctrl |= SIM_QB_CTRL_PEND;
  sim_bridge_update(d);
  sim_bridge_interrupt(d, hold);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_dma(int dev, int channel) {
  std::unique_lock<std::mutex> hold;
  sim_device *d = board_locked(dev, hold);
  if (!d) return -QUILLBEAM_ENODEV;
  // Channel -1 completes every channel; they are all marked before the line is evaluated once.
  if (channel < -1 || channel >= PLX_DMA_CHANNELS) return -QUILLBEAM_EINVAL;
  for (int c = 0; c < PLX_DMA_CHANNELS; ++c)
    if (channel == -1 || channel == c) sim_bridge_dma_done(d, c);
  sim_bridge_update(d);
  sim_bridge_interrupt(d, hold);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_abort(int dev) {
  std::unique_lock<std::mutex> hold;
  sim_device *d = board_locked(dev, hold);
  if (!d) return -QUILLBEAM_ENODEV;
  sim_bridge_abort(d);
  sim_bridge_update(d);
  sim_bridge_interrupt(d, hold);
  return 0;
}

// Reads the register model directly rather than through a mapping, so a peek never appears in the
// access record. Works on devices without a board too.
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_peek(int dev, int bar, unsigned offset, int width,
                                                    unsigned *value) {
  sim_device *d = sim_device_get(dev);
  if (!d) return -QUILLBEAM_ENODEV;
  if (!value || (width != 1 && width != 2 && width != 4)) return -QUILLBEAM_EINVAL;
  std::lock_guard<std::mutex> hold(d->lock);
  if (bar == SIM_CONFIG_BAR) {
    // The sum is 64-bit so that offset 0xFFFFFFFF with width 1 gives 0x100000000 and is refused,
    // instead of wrapping to 0.
    if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(width) > SIM_CONFIG_SIZE)
      return -QUILLBEAM_EINVAL;
    unsigned v = 0;
    // Assembles little-endian: bytes 0x34, 0x12 read with width 2 give 0x1234.
    for (int i = 0; i < width; ++i)
      v |= static_cast<unsigned>(d->config[offset + i]) << (8 * i);
    *value = v;
    return 0;
  }
  if (!sim_bar_in_range(d, bar, offset, width)) return -QUILLBEAM_EINVAL;
  *value = sim_bar_read(d, bar, offset, width);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_bridge_sources(int dev, unsigned *enabled) {
  sim_device *d = sim_device_get(dev);
  if (!d) return -QUILLBEAM_ENODEV;
  if (!enabled) return -QUILLBEAM_EINVAL;
  std::lock_guard<std::mutex> hold(d->lock);
  *enabled = sim_bridge_sources(d);
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_trace(int dev, quillbeam_sim_access *out, int max) {
  sim_device *d = sim_device_get(dev);
  if (!d) return -QUILLBEAM_ENODEV;
  // A max of 0 may come with a null `out`, which simply empties the record.
  if (max < 0 || (max > 0 && !out)) return -QUILLBEAM_EINVAL;
  std::lock_guard<std::mutex> hold(d->lock);
  // Taking clears the whole record even when `out` is too small: with 10 entries and max 4, the 4
  // oldest are returned and the other 6 dropped.
  return sim_trace_take(d, out, max);
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_record(int dev, int on) {
  sim_device *d = sim_device_get(dev);
  if (!d) return -QUILLBEAM_ENODEV;
  std::lock_guard<std::mutex> hold(d->lock);
  // Switching recording off keeps the entries already made, which can still be taken.
  d->record_on = on != 0;
  return 0;
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_fail(const char *operation, int nth, int count,
                                                    int status) {
  return plx_fault_plan(operation, nth, count, status);
}

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_calls(const char *operation) {
  return plx_call_count(operation);
}

} // extern "C"
