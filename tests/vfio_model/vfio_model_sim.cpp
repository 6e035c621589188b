// The simulated bus behind the kernel model (vfio_model_sim.h).
#include "vfio_model_sim.h"

#include <cstdio>
#include <cstring>

#include "platform/plx/plx9056/plx9056_core.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "platform/plx/plx_mmio.h"
#include "platform/plx/sim/sim_internal.h"
#include "platform/plx/vfio/vfio_sys.h"
#include "vfio_model.h"

namespace {

// Puts the simulator's devices behind the modelled kernel interface, so that the vfio backend can
// drive them. Attaching starts the simulator, opens a port for each device it lists, adds that
// port to the model as a backing, and then attaches the vfio backend with its system-call table
// pointed at the model. A register access by file offset comes back through the backing's
// callbacks to the simulator's own handlers. The entries in `backed` are shared by all of this,
// and detaching takes the layers down in reverse.
constexpr int MAX_BACKED = 160;

struct sim_backed {
  plx9056_port *port;
  const plx9056_port_ops *ops;
  void *mapped[6];        // the application's mappings: recorded accesses
  void *driver_mapped[6]; // the driver's: not recorded
  vfio_model_backing backing;
  int model_number;
};

sim_backed backed[MAX_BACKED];
int backed_count = 0;
// Null until an attach loads them. The callbacks call them unchecked, which holds because they do
// so only with a mapped address, and mappings are made after the load.
plx_mmio_read_fn sim_read = nullptr;
plx_mmio_write_fn sim_write = nullptr;

// True while this thread is inside one of the driver's operations: the
// driver core's own register accesses are not the application's, and reach
// the simulated board through its driver mapping, which records nothing, as
// on the simulator's own port.
thread_local bool in_driver = false;

// The previous value is restored rather than cleared, so an inner scope that ends leaves the flag
// true for the outer one.
struct driver_scope {
  bool was = in_driver;
  driver_scope() { in_driver = true; }
  ~driver_scope() { in_driver = was; }
};

// Null when the BAR has no mapping. The callers must test for it, since adding the offset to a
// null base would hide it.
void *place(sim_backed *b, int bar, std::uint32_t offset) {
  void *base = in_driver ? b->driver_mapped[bar] : b->mapped[bar];
  return base ? static_cast<unsigned char *>(base) + offset : nullptr;
}

PLX_STATUS config_read(void *context, std::uint16_t offset, std::uint32_t *value) {
  auto *b = static_cast<sim_backed *>(context);
  return b->ops->config_read(b->port, offset, value);
}

PLX_STATUS config_write(void *context, std::uint16_t offset, std::uint32_t value) {
  auto *b = static_cast<sim_backed *>(context);
  return b->ops->config_write(b->port, offset, value);
}

std::uint32_t bar_read(void *context, int bar, std::uint32_t offset, int width) {
  void *at = place(static_cast<sim_backed *>(context), bar, offset);
  // An unmapped BAR reads as all ones in the width asked for: 0xFF for 1 byte, 0xFFFF for 2. Width
  // 4 is handled apart because shifting a 32-bit value by 32 is undefined.
  if (!at) return width >= 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  return sim_read(at, width);
}

void bar_write(void *context, int bar, std::uint32_t offset, int width, std::uint32_t value) {
  void *at = place(static_cast<sim_backed *>(context), bar, offset);
  if (at) sim_write(at, width, value);
}

void irq_connect(void *context, void (*isr)(void *), void *isr_context) {
  auto *b = static_cast<sim_backed *>(context);
  b->ops->irq_async(b->port, isr, isr_context);
}

bool irq_look(void *context) {
  auto *b = static_cast<sim_backed *>(context);
  return b->ops->irq_wait(b->port, 0) == plx9056_wait::fired;
}

void irq_unmask(void *context) {
  auto *b = static_cast<sim_backed *>(context);
  b->ops->irq_unmask(b->port);
}

// Mappings go before the port they were made through. The null checks let this also clear an entry
// that add_device left half filled.
void release_backed() {
  for (int i = 0; i < backed_count; ++i) {
    sim_backed &b = backed[i];
    for (int bar = 0; bar < 6; ++bar) {
      if (b.mapped[bar]) b.ops->bar_unmap(b.port, bar, b.mapped[bar]);
      if (b.driver_mapped[bar]) b.ops->bar_unmap(b.port, bar, b.driver_mapped[bar]);
    }
    sim_port_close(b.port);
  }
  backed_count = 0;
}

// One simulated device into the model.
bool add_device(const plx_device_key &key, sim_backed *b) {
  b->backing = {b,           config_read, config_write, bar_read, bar_write,
                irq_connect, irq_look,    irq_unmask,   {}};
  std::uint32_t pin = 0;
  // The dword's second byte is the interrupt pin: 0x0000010B gives pin 1 and keeps the line,
  // 0x0000000B gives pin 0 and drops it. If the read fails, the line is kept.
  if (b->ops->config_read(b->port, PCI_CFG_INTERRUPT_LINE, &pin) == PLX_STATUS_OK &&
      ((pin >> 8) & 0xFF) == 0)
    b->backing.irq_connect = nullptr; // no INTx pin: no line
  for (int bar = 0; bar < 6; ++bar) {
    plx9056_bar_info info{};
    if (b->ops->bar_info(b->port, bar, &info) != PLX_STATUS_OK) return false;
    b->backing.bar_size[bar] = info.size;
    // An I/O BAR still reports its size but stays unmapped, so reads of it give all ones and
    // writes are dropped.
    if (info.size == 0 || info.io) continue;
    // On failure, mappings already made stay recorded in the entry, and the caller's detach
    // releases them.
    if (b->ops->bar_map(b->port, bar, 0, &b->mapped[bar]) != PLX_STATUS_OK ||
        b->ops->bar_map(b->port, bar, PLX9056_MAP_DRIVER, &b->driver_mapped[bar]) != PLX_STATUS_OK)
      return false;
  }
  vfio_model_device d{};
  std::snprintf(d.address, sizeof d.address, "0000:%02x:%02x.%x", key.bus, key.slot, key.function);
  d.vendor_id = key.vendor_id;
  d.device_id = key.device_id;
  d.sub_vendor_id = key.sub_vendor_id;
  d.sub_device_id = key.sub_device_id;
  d.revision = key.revision;
  std::snprintf(d.driver, sizeof d.driver, "vfio-pci");
  // The count already includes this device, so groups start at 101, and no two devices share one.
  d.group = 100 + backed_count;
  d.backing = &b->backing;
  b->model_number = vfio_model_add(d);
  return b->model_number >= 0;
}

PLX_STATUS over_sim_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  return plx_backend_sim.api_version(major, minor, revision);
}

bool over_sim_preset() {
  return plx_backend_sim.preset && plx_backend_sim.preset();
}

} // namespace

int vfio_model_sim_attach(const char *settings, char *why, std::size_t why_size) {
  int result = plx_backend_sim.attach(settings, why, why_size);
  if (result != 0) return result;
  // The simulator's handlers of its mappings, reached directly from here
  // on: the window is the vfio port's once it attaches.
  sim_read = plx_mmio_soft_window.read.load();
  sim_write = plx_mmio_soft_window.write.load();
  vfio_model_reset();
  for (std::uint16_t n = 0; backed_count < MAX_BACKED; ++n) {
    plx_device_key key;
    // A key of all ones matches any device. It is refilled on each pass because the search writes
    // its result into it.
    std::memset(&key, 0xFF, sizeof key);
    if (sim_port_find(&key, n) != PLX_STATUS_OK) break;
    sim_backed &b = backed[backed_count];
    b = {};
    if (sim_port_open(&key, &b.port, &b.ops) != PLX_STATUS_OK) break;
    // Counted before add_device, so that a failure there still has this entry's port and mappings
    // released by the detach.
    ++backed_count;
    if (!add_device(key, &b)) {
      std::snprintf(why, why_size, "the kernel model cannot take simulated device %u", n);
      vfio_model_sim_detach();
      return -12;
    }
  }
  // Must come before the attach, whose system calls go through this table. The detach also reads
  // it to tell whether the vfio backend was reached.
  vfio_sys = &vfio_sys_model;
  // Every device, as the simulated bus lists them, not PLX's alone.
  result = plx_backend_vfio.attach("any", why, why_size);
  if (result != 0) vfio_model_sim_detach();
  return result;
}

void vfio_model_sim_detach() {
  // The vfio backend goes first, while the model can still answer its closing calls. The model is
  // then emptied before the ports its backings point to are closed, and the simulator that owns
  // those ports goes last.
  if (vfio_sys == &vfio_sys_model) plx_backend_vfio.detach();
  vfio_model_reset();
  release_backed();
  vfio_sys = &vfio_sys_kernel;
  plx_backend_sim.detach();
}

int vfio_model_sim_device(int dev) {
  return dev >= 0 && dev < backed_count ? backed[dev].model_number : -1;
}

namespace {

// Each of the core's operations, run as the driver.
template <auto operation, typename... Args> auto as_driver(Args... args) {
  // The scope lasts until the operation has returned, so each register access it makes on this
  // thread uses the driver mapping.
  driver_scope scope;
  return operation(args...);
}

constexpr plx_backend over_sim_table() {
  // The table starts with the core's plain operations. Those replaced below run inside a
  // driver_scope, and the explicit argument types give each wrapper the exact signature its slot
  // needs.
  plx_backend table = plx9056_backend("sim", "quillbeam", over_sim_preset, vfio_model_sim_attach,
                                      vfio_model_sim_detach, over_sim_api_version);
  table.device_find = as_driver<plx9056_device_find, plx_device_key *, std::uint16_t>;
  table.device_open = as_driver<plx9056_device_open, plx_device_key *, plx_device_object *>;
  table.device_close = as_driver<plx9056_device_close, plx_device_object *>;
  table.bar_properties =
      as_driver<plx9056_bar_properties, plx_device_object *, std::uint8_t, plx_bar_prop *>;
  table.bar_map = as_driver<plx9056_bar_map, plx_device_object *, std::uint8_t, void **>;
  table.bar_unmap = as_driver<plx9056_bar_unmap, plx_device_object *, void *>;
  table.pci_read = as_driver<plx9056_pci_read, std::uint8_t, std::uint8_t, std::uint8_t,
                             std::uint16_t, PLX_STATUS *>;
  table.pci_write = as_driver<plx9056_pci_write, std::uint8_t, std::uint8_t, std::uint8_t,
                              std::uint16_t, std::uint32_t>;
  table.interrupt_enable =
      as_driver<plx9056_interrupt_enable, plx_device_object *, const plx_interrupt *>;
  table.interrupt_disable =
      as_driver<plx9056_interrupt_disable, plx_device_object *, const plx_interrupt *>;
  table.notify_register = as_driver<plx9056_notify_register, plx_device_object *,
                                    const plx_interrupt *, plx_notify_object *>;
  table.notify_wait =
      as_driver<plx9056_notify_wait, plx_device_object *, plx_notify_object *, std::uint64_t>;
  table.notify_status =
      as_driver<plx9056_notify_status, plx_device_object *, plx_notify_object *, plx_interrupt *>;
  table.notify_cancel = as_driver<plx9056_notify_cancel, plx_device_object *, plx_notify_object *>;
  return table;
}

} // namespace

const plx_backend plx_backend_vfio_over_sim = over_sim_table();
