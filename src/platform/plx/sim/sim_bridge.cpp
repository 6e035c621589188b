// The bridge's interrupt logic and the driver's notifications.
//
// The bridge passes an interrupt to the PCI bus only while PCI main is
// enabled. The local interrupt is a level: while the board's line is
// asserted and local interrupt 1 is enabled, the driver's interrupt handler
// records PLX_IRQ_LOCAL_1 in every registration that asked for it and masks
// the local interrupt, as the real driver does; whoever waits re-enables it
// after handling, and a line still asserted then fires again. A PCI abort is
// an edge: it stays latched in the bridge until its source is enabled. A DMA
// done event reaches the registrations for its channel whatever is enabled
// (the application enabled its done interrupt when it started the transfer).
//
// A registration keeps the events that nobody has read yet (ORed); a status
// read reports and clears them. Every routine here runs with the device's
// lock held; waiters sleep on the device's condition variable.
#include <chrono>
#include <cstring>

#include "platform/plx/sim/sim_internal.h"

namespace {

constexpr std::uint32_t NOTIFY_TAG = 0x4E07F1ED; // "registered" mark
constexpr std::uint64_t NO_TIME_LIMIT = 0xFFFFFFFF;

std::atomic<std::uint32_t> next_notify_id{1};

// The registration behind a notification object of this device, or null.
sim_notify_slot *notify_slot(sim_device *dev, const plx_notify_object *event) {
  if (!event || event->tag != NOTIFY_TAG || event->id == 0) return nullptr;
  if (event->backend_private[0] != static_cast<std::uintptr_t>(dev->number)) return nullptr;
  std::uintptr_t index = event->backend_private[1];
  if (index >= SIM_MAX_NOTIFY || dev->notify[index].id != event->id) return nullptr;
  return &dev->notify[index];
}

} // namespace

void sim_bridge_deliver(sim_device *dev, std::uint8_t events) {
  bool woke = false;
  for (sim_notify_slot &slot : dev->notify) {
    std::uint8_t hit = static_cast<std::uint8_t>(slot.id ? slot.sources & events : 0);
    if (!hit) continue;
    slot.pending |= hit;
    woke = true;
  }
  if (woke) dev->changed.notify_all();
}

void sim_bridge_update(sim_device *dev) {
  if (!(dev->enabled & PLX_IRQ_PCI_MAIN)) return;
  std::uint8_t fired = 0;
  if ((dev->enabled & PLX_IRQ_LOCAL_1) && sim_local_line(dev)) {
    fired |= PLX_IRQ_LOCAL_1;
    dev->enabled &= static_cast<std::uint8_t>(~PLX_IRQ_LOCAL_1);
  }
  if ((dev->enabled & PLX_IRQ_PCI_ABORT) && dev->abort_latched) {
    fired |= PLX_IRQ_PCI_ABORT;
    dev->abort_latched = false;
  }
  if (fired) sim_bridge_deliver(dev, fired);
}

void sim_notify_drop(sim_device *dev, std::uint32_t owner) {
  bool dropped = false;
  for (sim_notify_slot &slot : dev->notify) {
    if (!slot.id || (owner && slot.owner != owner)) continue;
    slot = {};
    dropped = true;
  }
  if (dropped) dev->changed.notify_all();
}

PLX_STATUS sim_interrupt_enable(plx_device_object *object, const plx_interrupt *sources) {
  if (!sources) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  dev->enabled |= static_cast<std::uint8_t>(sources->flags & SIM_SOURCES);
  sim_bridge_update(dev);
  return PLX_STATUS_OK;
}

PLX_STATUS sim_interrupt_disable(plx_device_object *object, const plx_interrupt *sources) {
  if (!sources) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  dev->enabled &= static_cast<std::uint8_t>(~(sources->flags & SIM_SOURCES));
  return PLX_STATUS_OK;
}

PLX_STATUS sim_notify_register(plx_device_object *object, const plx_interrupt *sources,
                               plx_notify_object *event) {
  if (!sources || !event) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  for (int index = 0; index < SIM_MAX_NOTIFY; ++index) {
    sim_notify_slot &slot = dev->notify[index];
    if (slot.id) continue;
    std::uint32_t id = next_notify_id.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = next_notify_id.fetch_add(1, std::memory_order_relaxed);
    slot = {id, object->tag, static_cast<std::uint8_t>(sources->flags & SIM_SOURCES), 0};
    std::memset(event, 0, sizeof *event);
    event->tag = NOTIFY_TAG;
    event->id = id;
    event->backend_private[0] = static_cast<std::uintptr_t>(dev->number);
    event->backend_private[1] = static_cast<std::uintptr_t>(index);
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

PLX_STATUS sim_notify_wait(plx_device_object *object, plx_notify_object *event,
                           std::uint64_t timeout_ms) {
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  sim_notify_slot *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  // The object may be cancelled while we sleep; remember which
  // registration this wait is for.
  std::uint32_t id = slot->id;
  auto ready = [slot, id] { return slot->id != id || slot->pending != 0; };
  ++dev->waiters;
  if (timeout_ms >= NO_TIME_LIMIT) {
    dev->changed.wait(hold, ready);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    dev->changed.wait_until(hold, deadline, ready);
  }
  if (--dev->waiters == 0) dev->changed.notify_all();
  if (slot->id != id) return PLX_STATUS_CANCELED;
  return slot->pending ? PLX_STATUS_OK : PLX_STATUS_TIMEOUT;
}

PLX_STATUS sim_notify_status(plx_device_object *object, plx_notify_object *event,
                             plx_interrupt *fired) {
  if (!fired) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  sim_notify_slot *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  std::memset(fired, 0, sizeof *fired);
  fired->flags = slot->pending;
  slot->pending = 0;
  return PLX_STATUS_OK;
}

PLX_STATUS sim_notify_cancel(plx_device_object *object, plx_notify_object *event) {
  std::unique_lock<std::mutex> hold;
  sim_device *dev = sim_object_device(object, hold);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  sim_notify_slot *slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  *slot = {};
  event->tag = 0;
  dev->changed.notify_all();
  return PLX_STATUS_OK;
}
