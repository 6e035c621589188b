// The 9056 driver core: the work of the PLX kernel driver, done at register
// level over a device port.
//
// Devices. The core keeps one record per device that the library has open
// (however many device objects it opened on it): the port, the core's own
// mapping of the bridge's registers (BAR 0), the device objects, their
// mappings and their notification registrations. One mutex per device
// guards all of that; a table lock guards only the choice of a record at
// open and close and is taken before a device's lock, never after.
//
// Interrupts. There is no interrupt thread: the handler runs in a thread
// that waits for a notification. One waiter of a device at a time waits on
// the port's interrupt line (without the device's lock); the others sleep
// on the device's condition variable. When the line fired, that waiter runs
// the handler under the device's lock, which records the sources in every
// registration that asked for them and wakes their waiters. A status read
// looks at the line first when nobody waits on it, so an interrupt that
// came while nobody waited is reported as the PLX driver's would be; a port
// that can call the core's interrupt routine at the moment its line
// asserts with nobody waiting (irq_async) has it handled at once.
#include "platform/plx/plx9056/plx9056_core.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "platform/plx/plx_mmio.h"

namespace {

constexpr int MAX_DEVICES = 128;
constexpr int MAX_OPENS = 16;                    // device objects per device
constexpr int MAX_NOTIFY = 16;                   // registrations per device
constexpr int MAX_MAPS = 32;                     // mappings per device
constexpr std::uint32_t NOTIFY_TAG = 0x4E07F1ED; // "registered" mark
constexpr std::uint64_t NO_TIME_LIMIT = 0xFFFFFFFF;
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;
constexpr std::uint32_t STATUS_SHIFT = 16; // the status register in the dword at 0x04

// The sources a registration can ask for; PCI main is no event.
constexpr std::uint8_t EVENT_SOURCES =
    PLX_IRQ_PCI_ABORT | PLX_IRQ_LOCAL_1 | PLX_IRQ_DMA_0 | PLX_IRQ_DMA_1;

// What each flag of the interrupt-source record enables in INTCSR.
struct flag_bits {
  std::uint8_t flag;
  std::uint32_t intcsr;
};
constexpr flag_bits FLAG_BITS[] = {
    {PLX_IRQ_PCI_MAIN, PLX_INTCSR_PCI_EN},  {PLX_IRQ_PCI_ABORT, PLX_INTCSR_ABORT_EN},
    {PLX_IRQ_LOCAL_1, PLX_INTCSR_LOCAL_EN}, {PLX_IRQ_DMA_0, PLX_INTCSR_DMA0_EN},
    {PLX_IRQ_DMA_1, PLX_INTCSR_DMA1_EN},
};
constexpr std::uint8_t DMA_FLAGS[PLX_DMA_CHANNELS] = {PLX_IRQ_DMA_0, PLX_IRQ_DMA_1};
constexpr std::uint32_t DMAMODE_IRQ = PLX_DMAMODE_DONE_IRQ_EN | PLX_DMAMODE_IRQ_TO_PCI;

struct core_map {
  void *address; // null: free
  std::uint32_t owner;
  std::uint8_t bar;
};

struct core_notify {
  std::uint32_t id; // 0: free
  std::uint32_t owner;
  std::uint8_t sources;
  std::uint8_t pending; // events not yet reported by a status read
};

struct core_device {
  std::mutex lock;
  std::condition_variable changed; // events, cancels, waiters leaving, the line free
  // Guarded by `lock` (and set or cleared with the table lock held too).
  plx9056_port *port; // null: the record is free
  const plx9056_port_ops *ops;
  plx_device_key key;
  void *bridge; // the core's mapping of BAR 0, null when it has none
  std::uint32_t opens[MAX_OPENS];
  core_notify notify[MAX_NOTIFY];
  core_map maps[MAX_MAPS];
  int waiters;            // threads inside a notification wait
  bool line_busy;         // one of them waits on the port's line
  bool closing;           // the last object goes: waiters leave
  bool gone;              // the port said the device is gone
  bool unserved_reported; // an unserved source was reported for this open
};

std::mutex table_lock;
// The records are never destroyed: a detach may run at the image's end
// after this unit's statics would be gone, and they hold condition
// variables. Their storage goes with the image.
union device_table {
  device_table() : all() {}
  ~device_table() {}
  core_device all[MAX_DEVICES];
};
device_table table_storage;
core_device *const devices = table_storage.all;
std::atomic<const plx9056_provider *> provider{nullptr};
std::atomic<std::uintptr_t> generation{0}; // tells objects of an earlier attach apart
std::atomic<std::uint32_t> next_id{1};

std::uint32_t fresh_id() {
  std::uint32_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  return id ? id : next_id.fetch_add(1, std::memory_order_relaxed);
}

const plx9056_provider *current() {
  return provider.load(std::memory_order_acquire);
}

bool same_place(const plx_device_key &a, std::uint8_t bus, std::uint8_t slot,
                std::uint8_t function) {
  return a.bus == bus && a.slot == slot && a.function == function;
}

// ---- the bridge's registers, through the core's own mapping ----------------

std::uint32_t rd32(core_device *dev, std::uint32_t offset) {
  return plx_mmio_read_u32(static_cast<std::uint8_t *>(dev->bridge) + offset);
}
void wr32(core_device *dev, std::uint32_t offset, std::uint32_t value) {
  plx_mmio_write_u32(static_cast<std::uint8_t *>(dev->bridge) + offset, value);
}
std::uint8_t rd8(core_device *dev, std::uint32_t offset) {
  return plx_mmio_read_u8(static_cast<std::uint8_t *>(dev->bridge) + offset);
}
void wr8(core_device *dev, std::uint32_t offset, std::uint8_t value) {
  plx_mmio_write_u8(static_cast<std::uint8_t *>(dev->bridge) + offset, value);
}
void write_intcsr(core_device *dev, std::uint32_t value) {
  wr32(dev, PLX_REG_INTCSR, value & ~PLX_INTCSR_NOT_WRITTEN);
}

// Sources the core does not service (doorbells, mailboxes, the outbound
// post queue) stay off: one left enabled would keep the line asserted and
// the handler running for ever.
void unserved_off(core_device *dev) {
  write_intcsr(dev, rd32(dev, PLX_REG_INTCSR) & ~PLX_INTCSR_UNSERVED_EN);
  wr32(dev, PLX_REG_OPQIM, rd32(dev, PLX_REG_OPQIM) | PLX_OPQ_IRQ);
}

// An active source the core does not service, enabled behind its back (by
// the application through BAR 0, say): acknowledged, masked, reported once
// per open of the device. `intcsr` is updated to what was written. The
// outbound post queue is looked at only when nothing the core knows fired.
void unserved_quiet(core_device *dev, std::uint32_t *intcsr, bool known) {
  std::uint32_t doorbells = 0;
  bool post = false;
  if ((*intcsr & PLX_INTCSR_DOORBELL_ACTIVE) && (*intcsr & PLX_INTCSR_DOORBELL_EN)) {
    doorbells = rd32(dev, PLX_REG_L2PDBELL);
    wr32(dev, PLX_REG_L2PDBELL, doorbells);
    *intcsr &= ~PLX_INTCSR_DOORBELL_EN;
    write_intcsr(dev, *intcsr);
  }
  if (!known && !doorbells && (rd32(dev, PLX_REG_OPQIS) & PLX_OPQ_IRQ) &&
      !(rd32(dev, PLX_REG_OPQIM) & PLX_OPQ_IRQ)) {
    wr32(dev, PLX_REG_OPQIM, rd32(dev, PLX_REG_OPQIM) | PLX_OPQ_IRQ);
    post = true;
  }
  if ((!doorbells && !post) || dev->unserved_reported) return;
  dev->unserved_reported = true;
  plx_report("PLX 9056 at %02x:%02x.%x: an interrupt source the driver does not serve was enabled "
             "and fired (%s%s, doorbells 0x%08x); it is masked now",
             dev->key.bus, dev->key.slot, dev->key.function, doorbells ? "PCI doorbell" : "",
             post ? (doorbells ? ", outbound post queue" : "outbound post queue") : "", doorbells);
}

// ---- records ---------------------------------------------------------------------

// The open device behind a device object, locked into `hold`; null (and
// nothing locked) when the object is not open.
core_device *object_device(const plx_device_object *object, std::unique_lock<std::mutex> &hold,
                           int *open_index = nullptr) {
  if (!object || object->tag == 0 ||
      object->backend_private[2] != generation.load(std::memory_order_acquire))
    return nullptr;
  std::uintptr_t number = object->backend_private[0];
  std::uintptr_t index = object->backend_private[1];
  if (number >= MAX_DEVICES || index >= MAX_OPENS) return nullptr;
  core_device *dev = &devices[number];
  hold = std::unique_lock<std::mutex>(dev->lock);
  if (!dev->port || dev->closing || dev->opens[index] != object->tag) {
    hold.unlock();
    return nullptr;
  }
  if (open_index) *open_index = static_cast<int>(index);
  return dev;
}

core_notify *notify_slot(core_device *dev, const plx_notify_object *event) {
  if (!event || event->tag != NOTIFY_TAG || event->id == 0) return nullptr;
  if (event->backend_private[0] != static_cast<std::uintptr_t>(dev - devices)) return nullptr;
  std::uintptr_t index = event->backend_private[1];
  if (index >= MAX_NOTIFY || dev->notify[index].id != event->id) return nullptr;
  return &dev->notify[index];
}

// Ends a wait on the line so that its thread sees what changed.
void wake_all(core_device *dev) {
  if (dev->line_busy) dev->ops->irq_cancel(dev->port);
  dev->changed.notify_all();
}

// Drops the registrations and mappings of one device object (owner 0: all).
void drop_owned(core_device *dev, std::uint32_t owner) {
  for (core_notify &slot : dev->notify)
    if (slot.id && (!owner || slot.owner == owner)) slot = {};
  for (core_map &map : dev->maps) {
    if (!map.address || (owner && map.owner != owner)) continue;
    dev->ops->bar_unmap(dev->port, map.bar, map.address);
    map = {};
  }
  wake_all(dev);
}

void handle(core_device *dev);

// The port's line asserted while nobody waited on it: the interrupt of a
// PLX driver, run at once.
void isr(void *context) {
  core_device *dev = static_cast<core_device *>(context);
  std::lock_guard<std::mutex> hold(dev->lock);
  if (dev->port) handle(dev);
}

// Lets go of the port of a record that is closing and has no waiter left.
// Table lock and the device's lock held.
void device_finish(core_device *dev) {
  if (dev->ops->irq_async) dev->ops->irq_async(dev->port, nullptr, nullptr);
  if (dev->bridge) dev->ops->bar_unmap(dev->port, 0, dev->bridge);
  current()->close(dev->port);
  dev->port = nullptr;
  dev->ops = nullptr;
  dev->bridge = nullptr;
  dev->closing = false;
  dev->gone = false;
  dev->unserved_reported = false;
  std::memset(dev->opens, 0, sizeof dev->opens);
}

// The last device object of the device goes: everything it had ends and
// its waiters are woken. The port goes now, or when the last waiter has
// left (a thread that never returns, as at the end of a process, keeps
// the record and the port, but blocks nobody). Table lock and `hold` held.
void device_shut(core_device *dev) {
  dev->closing = true;
  drop_owned(dev, 0);
  if (dev->waiters == 0) device_finish(dev);
}

// A thread leaves a wait or a look at the line. Device lock held in
// `hold`; it may be released and taken again.
void waiter_leaves(core_device *dev, std::unique_lock<std::mutex> &hold) {
  if (--dev->waiters) return;
  dev->changed.notify_all();
  if (!dev->closing) return;
  hold.unlock();
  std::lock_guard<std::mutex> table(table_lock);
  hold.lock();
  if (dev->port && dev->closing && dev->waiters == 0) device_finish(dev);
}

// Opens the port of a device not open yet into a free record. Table lock
// held. PLX_STATUS_OK or the failure.
PLX_STATUS device_start(core_device *dev, plx_device_key *key) {
  plx9056_port *port = nullptr;
  const plx9056_port_ops *ops = nullptr;
  PLX_STATUS status = current()->open(key, &port, &ops);
  if (status != PLX_STATUS_OK) return status;
  std::lock_guard<std::mutex> hold(dev->lock);
  dev->port = port;
  dev->ops = ops;
  dev->key = *key;
  dev->bridge = nullptr;
  plx9056_bar_info bar0{};
  if (ops->bar_info(port, 0, &bar0) == PLX_STATUS_OK && !bar0.io &&
      bar0.size >= PLX_REG_DMACSR1 + 1) {
    void *address = nullptr;
    if (ops->bar_map(port, 0, PLX9056_MAP_DRIVER, &address) == PLX_STATUS_OK) dev->bridge = address;
  }
  if (dev->bridge) unserved_off(dev);
  if (ops->irq_async) ops->irq_async(port, isr, dev);
  return PLX_STATUS_OK;
}

// ---- the handler ----------------------------------------------------------------

void deliver(core_device *dev, std::uint8_t events) {
  bool woke = false;
  for (core_notify &slot : dev->notify) {
    std::uint8_t hit = static_cast<std::uint8_t>(slot.id ? slot.sources & events : 0);
    if (!hit) continue;
    slot.pending |= hit;
    woke = true;
  }
  if (woke) wake_all(dev); // the thread on the line too, when the routine ran elsewhere
}

// What the PLX driver's interrupt handler and its deferred routine do, for
// a line that fired. Device lock held.
void handle(core_device *dev) {
  if (!dev->bridge) return dev->ops->irq_unmask(dev->port);
  std::uint32_t intcsr = rd32(dev, PLX_REG_INTCSR);
  if (intcsr == ALL_ONES) return dev->ops->irq_unmask(dev->port); // gone: not ours
  const std::uint32_t pci_en = intcsr & PLX_INTCSR_PCI_EN;
  intcsr &= ~PLX_INTCSR_PCI_EN;
  write_intcsr(dev, intcsr);

  std::uint8_t fired = 0;
  if ((intcsr & PLX_INTCSR_LOCAL_ACTIVE) && (intcsr & PLX_INTCSR_LOCAL_EN)) {
    // The library cannot clear the true source from here; it re-enables the
    // input once it has handled the board.
    intcsr &= ~PLX_INTCSR_LOCAL_EN;
    write_intcsr(dev, intcsr);
    fired |= PLX_IRQ_LOCAL_1;
  }
  for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
    if (!(intcsr & plx_intcsr_dma_active(channel)) || !(intcsr & plx_intcsr_dma_en(channel)))
      continue;
    std::uint8_t csr = rd8(dev, plx_dmacsr_reg(channel));
    wr8(dev, plx_dmacsr_reg(channel),
        static_cast<std::uint8_t>((csr & PLX_DMACSR_ENABLE) | PLX_DMACSR_CLEAR_IRQ));
    fired |= DMA_FLAGS[channel];
  }
  if ((intcsr & PLX_INTCSR_ABORT_ACTIVE) && (intcsr & PLX_INTCSR_ABORT_EN)) {
    std::uint32_t command = 0;
    if (dev->ops->config_read(dev->port, PCI_CFG_COMMAND, &command) == PLX_STATUS_OK)
      dev->ops->config_write(dev->port, PCI_CFG_COMMAND,
                             (command & 0xFFFF) | PCI_STATUS_ABORTS << STATUS_SHIFT);
    fired |= PLX_IRQ_PCI_ABORT;
  }
  unserved_quiet(dev, &intcsr, fired != 0);
  if (fired) deliver(dev, fired);
  write_intcsr(dev, intcsr | pci_en);
  dev->ops->irq_unmask(dev->port);
}

std::uint64_t ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up: a wait never ends before its limit.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits on the line for up to `timeout_ms` (NO_TIME_LIMIT: none) and runs
// the handler if it fired. Device lock held in `hold` (released meanwhile);
// the line must be free.
void line_wait(core_device *dev, std::unique_lock<std::mutex> &hold, std::uint64_t timeout_ms) {
  dev->line_busy = true;
  hold.unlock();
  plx9056_wait result = dev->ops->irq_wait(dev->port, timeout_ms);
  hold.lock();
  dev->line_busy = false;
  if (result == plx9056_wait::fired) handle(dev);
  if (result == plx9056_wait::gone) dev->gone = true;
  dev->changed.notify_all(); // the line is free for another waiter
}

} // namespace

// ---- attach and detach ---------------------------------------------------------

void plx9056_attach(const plx9056_provider *p) {
  generation.fetch_add(1, std::memory_order_acq_rel);
  provider.store(p, std::memory_order_release);
}

void plx9056_detach() {
  if (!current()) return;
  std::lock_guard<std::mutex> table(table_lock);
  for (int i = 0; i < MAX_DEVICES; ++i) {
    core_device &dev = devices[i];
    std::unique_lock<std::mutex> hold(dev.lock);
    if (!dev.port) continue;
    if (!dev.closing) device_shut(&dev);
    dev.changed.wait(hold, [&dev] { return dev.waiters == 0; });
    if (dev.port) device_finish(&dev);
  }
  generation.fetch_add(1, std::memory_order_acq_rel);
  provider.store(nullptr, std::memory_order_release);
}

// ---- devices --------------------------------------------------------------------

PLX_STATUS plx9056_device_find(plx_device_key *key, std::uint16_t device_number) {
  if (!key) return PLX_STATUS_NULL_PARAM;
  const plx9056_provider *p = current();
  return p ? p->find(key, device_number) : PLX_STATUS_NO_DRIVER;
}

PLX_STATUS plx9056_device_open(plx_device_key *key, plx_device_object *object) {
  if (!key || !object) return PLX_STATUS_NULL_PARAM;
  if (!current()) return PLX_STATUS_NO_DRIVER;
  std::lock_guard<std::mutex> table(table_lock);
  core_device *dev = nullptr;
  core_device *free_record = nullptr;
  for (int i = 0; i < MAX_DEVICES; ++i) {
    core_device &d = devices[i];
    if (d.port && same_place(d.key, key->bus, key->slot, key->function)) {
      // A record still closing waits for a thread of the last open to leave.
      if (d.closing) return PLX_STATUS_IN_USE;
      dev = &d;
      break;
    }
    if (!d.port && !free_record) free_record = &d;
  }
  if (!dev) {
    if (!free_record) return PLX_STATUS_INSUFFICIENT_RES;
    PLX_STATUS status = device_start(free_record, key);
    if (status != PLX_STATUS_OK) return status;
    dev = free_record;
  }
  std::unique_lock<std::mutex> hold(dev->lock);
  for (int index = 0; index < MAX_OPENS; ++index) {
    if (dev->opens[index]) continue;
    std::uint32_t id = fresh_id();
    dev->opens[index] = id;
    std::memset(object, 0, sizeof *object);
    object->tag = id;
    object->key = dev->key;
    object->backend_private[0] = static_cast<std::uintptr_t>(dev - devices);
    object->backend_private[1] = static_cast<std::uintptr_t>(index);
    object->backend_private[2] = generation.load(std::memory_order_acquire);
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES; // a record just started has every slot free
}

PLX_STATUS plx9056_device_close(plx_device_object *object) {
  std::lock_guard<std::mutex> table(table_lock);
  std::unique_lock<std::mutex> hold;
  int index = 0;
  core_device *dev = object_device(object, hold, &index);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  drop_owned(dev, object->tag);
  dev->opens[index] = 0;
  object->tag = 0;
  for (std::uint32_t open : dev->opens)
    if (open) return PLX_STATUS_OK;
  device_shut(dev);
  return PLX_STATUS_OK;
}

// ---- BARs ---------------------------------------------------------------------------

PLX_STATUS plx9056_bar_properties(plx_device_object *object, std::uint8_t bar,
                                  plx_bar_prop *properties) {
  if (!properties) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  if (bar >= PCI_BAR_COUNT) return PLX_STATUS_INVALID_ACCESS;
  plx9056_bar_info info{};
  PLX_STATUS status = dev->ops->bar_info(dev->port, bar, &info);
  if (status != PLX_STATUS_OK) return status;
  std::memset(properties, 0, sizeof *properties);
  if (!info.size) return PLX_STATUS_OK;
  properties->bar_value = info.raw;
  properties->physical = info.address;
  // The library reads the size's low half: a larger BAR shows its low
  // half's worth of all ones rather than a size that wrapped to a small one.
  properties->size = info.size > ALL_ONES ? ALL_ONES : info.size;
  properties->flags = info.io ? PLX_BAR_FLAG_IO : PLX_BAR_FLAG_MEM;
  return PLX_STATUS_OK;
}

PLX_STATUS plx9056_bar_map(plx_device_object *object, std::uint8_t bar, void **address) {
  if (!address) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  plx9056_bar_info info{};
  if (bar >= PCI_BAR_COUNT) return PLX_STATUS_INVALID_ADDR;
  PLX_STATUS found = dev->ops->bar_info(dev->port, bar, &info);
  if (found == PLX_STATUS_INVALID_OBJECT) return found; // the device is gone
  if (found != PLX_STATUS_OK || !info.size) return PLX_STATUS_INVALID_ADDR;
  if (info.io) return PLX_STATUS_INVALID_ACCESS;
  for (core_map &map : dev->maps) {
    if (map.address) continue;
    void *mapped = nullptr;
    PLX_STATUS status = dev->ops->bar_map(dev->port, bar, 0, &mapped);
    if (status != PLX_STATUS_OK) return status;
    map = {mapped, object->tag, bar};
    *address = mapped;
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

PLX_STATUS plx9056_bar_unmap(plx_device_object *object, void *address) {
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  for (core_map &map : dev->maps) {
    if (!address || map.address != address) continue;
    PLX_STATUS status = dev->ops->bar_unmap(dev->port, map.bar, address);
    map = {};
    return status;
  }
  return PLX_STATUS_INVALID_ADDR;
}

// ---- configuration space ----------------------------------------------------

namespace {

// Runs `access(port, ops)` on the device at a PCI location: through its
// port when it is open, else through a port opened for this access alone.
template <typename Access>
PLX_STATUS config_access(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                         std::uint16_t offset, Access access) {
  if (offset >= PCI_CFG_SIZE || offset % 4) return PLX_STATUS_INVALID_OFFSET;
  const plx9056_provider *p = current();
  if (!p) return PLX_STATUS_NO_DRIVER;
  std::lock_guard<std::mutex> table(table_lock);
  for (int i = 0; i < MAX_DEVICES; ++i) {
    // A record's port and key change only under the table lock too.
    core_device &dev = devices[i];
    if (!dev.port || !same_place(dev.key, bus, slot, function)) continue;
    std::lock_guard<std::mutex> hold(dev.lock);
    return access(dev.port, dev.ops);
  }
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  key.bus = bus;
  key.slot = slot;
  key.function = function;
  plx9056_port *port = nullptr;
  const plx9056_port_ops *ops = nullptr;
  if (p->open(&key, &port, &ops) != PLX_STATUS_OK) return PLX_STATUS_FAILED;
  PLX_STATUS status = access(port, ops);
  p->close(port);
  return status;
}

} // namespace

std::uint32_t plx9056_pci_read(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                               std::uint16_t offset, PLX_STATUS *status) {
  std::uint32_t value = ALL_ONES;
  PLX_STATUS result = config_access(bus, slot, function, offset,
                                    [&](plx9056_port *port, const plx9056_port_ops *ops) {
                                      return ops->config_read(port, offset, &value);
                                    });
  if (result != PLX_STATUS_OK) value = ALL_ONES; // nobody answers: as a master abort reads
  if (status) *status = result;
  return value;
}

PLX_STATUS plx9056_pci_write(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                             std::uint16_t offset, std::uint32_t value) {
  return config_access(bus, slot, function, offset,
                       [&](plx9056_port *port, const plx9056_port_ops *ops) {
                         return ops->config_write(port, offset, value);
                       });
}

// ---- interrupt enables ------------------------------------------------------------

namespace {

PLX_STATUS set_sources(plx_device_object *object, const plx_interrupt *sources, bool on) {
  if (!sources) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  if (!dev->bridge) return PLX_STATUS_UNSUPPORTED;
  if (on && dev->ops->irq_ready) {
    PLX_STATUS ready = dev->ops->irq_ready(dev->port);
    if (ready != PLX_STATUS_OK) return ready;
  }
  std::uint32_t bits = 0;
  for (const flag_bits &f : FLAG_BITS)
    if (sources->flags & f.flag) bits |= f.intcsr;
  // A channel's done interrupt reaches the PCI side only with its mode bits:
  // set them before the enable, clear them after the disable.
  auto dma_modes = [&] {
    for (int channel = 0; channel < PLX_DMA_CHANNELS; ++channel) {
      if (!(sources->flags & DMA_FLAGS[channel])) continue;
      std::uint32_t mode = rd32(dev, plx_dmamode_reg(channel));
      wr32(dev, plx_dmamode_reg(channel), on ? mode | DMAMODE_IRQ : mode & ~DMAMODE_IRQ);
    }
  };
  if (on) dma_modes();
  std::uint32_t intcsr = rd32(dev, PLX_REG_INTCSR);
  write_intcsr(dev, on ? intcsr | bits : intcsr & ~bits);
  if (!on) dma_modes();
  return PLX_STATUS_OK;
}

} // namespace

PLX_STATUS plx9056_interrupt_enable(plx_device_object *object, const plx_interrupt *sources) {
  return set_sources(object, sources, true);
}

PLX_STATUS plx9056_interrupt_disable(plx_device_object *object, const plx_interrupt *sources) {
  return set_sources(object, sources, false);
}

// ---- notifications ------------------------------------------------------------------

PLX_STATUS plx9056_notify_register(plx_device_object *object, const plx_interrupt *sources,
                                   plx_notify_object *event) {
  if (!sources || !event) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  if (dev->ops->irq_ready) {
    PLX_STATUS ready = dev->ops->irq_ready(dev->port);
    if (ready != PLX_STATUS_OK) return ready;
  }
  for (int index = 0; index < MAX_NOTIFY; ++index) {
    core_notify &slot = dev->notify[index];
    if (slot.id) continue;
    std::uint32_t id = fresh_id();
    slot = {id, object->tag, static_cast<std::uint8_t>(sources->flags & EVENT_SOURCES), 0};
    std::memset(event, 0, sizeof *event);
    event->tag = NOTIFY_TAG;
    event->id = id;
    event->backend_private[0] = static_cast<std::uintptr_t>(dev - devices);
    event->backend_private[1] = static_cast<std::uintptr_t>(index);
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

PLX_STATUS plx9056_notify_wait(plx_device_object *object, plx_notify_object *event,
                               std::uint64_t timeout_ms) {
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  core_notify *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  // The registration may be cancelled while we sleep; remember which one
  // this wait is for.
  const std::uint32_t id = slot->id;
  const bool limited = timeout_ms < NO_TIME_LIMIT;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  ++dev->waiters;
  PLX_STATUS result;
  bool looked = false; // the line was looked at once at least
  for (;;) {
    if (slot->id != id || dev->closing) {
      result = PLX_STATUS_CANCELED;
      break;
    }
    if (slot->pending) {
      result = PLX_STATUS_OK;
      break;
    }
    if (dev->gone) {
      result = PLX_STATUS_INVALID_OBJECT;
      break;
    }
    // A limited wait ends once its time is up and the line has been looked
    // at, by this thread or by the one that waits on it.
    if (limited && (looked || dev->line_busy) && std::chrono::steady_clock::now() >= deadline) {
      result = PLX_STATUS_TIMEOUT;
      break;
    }
    if (!dev->line_busy) {
      line_wait(dev, hold, limited ? ms_until(deadline) : NO_TIME_LIMIT);
      looked = true;
    } else if (limited) {
      dev->changed.wait_until(hold, deadline);
    } else {
      dev->changed.wait(hold);
    }
  }
  waiter_leaves(dev, hold);
  return result;
}

PLX_STATUS plx9056_notify_status(plx_device_object *object, plx_notify_object *event,
                                 plx_interrupt *fired) {
  if (!fired) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  core_notify *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  if (!dev->line_busy && !dev->gone && !dev->closing) {
    const std::uint32_t id = slot->id;
    ++dev->waiters; // the port stays open while we look
    line_wait(dev, hold, 0);
    const bool ended = slot->id != id || dev->closing;
    waiter_leaves(dev, hold);
    if (ended) return PLX_STATUS_INVALID_OBJECT;
  }
  std::memset(fired, 0, sizeof *fired);
  fired->flags = slot->pending;
  slot->pending = 0;
  return PLX_STATUS_OK;
}

PLX_STATUS plx9056_notify_cancel(plx_device_object *object, plx_notify_object *event) {
  std::unique_lock<std::mutex> hold;
  core_device *dev = object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  core_notify *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  *slot = {};
  event->tag = 0;
  wake_all(dev);
  return PLX_STATUS_OK;
}

bool plx9056_fork_try_lock() {
  return table_lock.try_lock();
}

void plx9056_fork_unlock() {
  table_lock.unlock();
}

// In the child, whose only thread holds none of them: a record's lock held
// at the fork by another thread of the parent is made anew.
void plx9056_fork_renew() {
  for (core_device &dev : table_storage.all) {
    new (&dev.lock) std::mutex;
    new (&dev.changed) std::condition_variable;
  }
}
