// The device's INTx line through VFIO_DEVICE_SET_IRQS: an eventfd that the
// kernel signals at each assertion, the line masked by the kernel from then
// on (automask) until the driver core has handled it and unmasks. A second
// eventfd wakes a waiter without an interrupt, and the kernel's request for
// the device (its removal) wakes it with the news that the device is gone.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <linux/vfio.h>

#include "platform/plx/vfio/vfio_port.h"
#include "platform/plx/vfio/vfio_sys.h"

namespace {

// A SET_IRQS record: the header, then one eventfd when the data is one.
int set_irqs(vfio_device *device, std::uint32_t index, std::uint32_t flags, std::uint32_t count,
             int fd) {
  static_assert(sizeof(vfio_irq_set) == 20);
  alignas(vfio_irq_set) unsigned char record[sizeof(vfio_irq_set) + sizeof(std::int32_t)] = {};
  bool with_fd = (flags & VFIO_IRQ_SET_DATA_EVENTFD) != 0;
  vfio_irq_set head{};
  head.argsz = static_cast<std::uint32_t>(with_fd ? sizeof record : sizeof head);
  head.flags = flags;
  head.index = index;
  head.start = 0;
  head.count = count;
  std::memcpy(record, &head, sizeof head);
  std::int32_t data = fd;
  if (with_fd) std::memcpy(record + sizeof head, &data, sizeof data);
  return vfio_sys->ioctl(device->fd, VFIO_DEVICE_SET_IRQS, record);
}

void close_fd(int *fd) {
  if (*fd >= 0) vfio_sys->close(*fd);
  *fd = -1;
}

bool is_gone(int error) {
  return error == ENODEV;
}

std::int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool drain(int fd) {
  std::uint64_t count;
  return vfio_sys->read(fd, &count, sizeof count) == sizeof count;
}

} // namespace

void vfio_removal_watch(vfio_device *device) {
  vfio_irq_info info{};
  info.argsz = sizeof info;
  info.index = VFIO_PCI_REQ_IRQ_INDEX;
  if (vfio_sys->ioctl(device->fd, VFIO_DEVICE_GET_IRQ_INFO, &info) != 0 || info.count == 0) return;
  device->removal_fd = vfio_sys->eventfd(0, 0);
  if (device->removal_fd < 0) return;
  if (set_irqs(device, VFIO_PCI_REQ_IRQ_INDEX,
               VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, 1, device->removal_fd) != 0)
    close_fd(&device->removal_fd);
}

void vfio_removal_unwatch(vfio_device *device) {
  if (device->removal_fd < 0) return;
  if (device->fd >= 0)
    set_irqs(device, VFIO_PCI_REQ_IRQ_INDEX, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER,
             0, -1);
  close_fd(&device->removal_fd);
}

bool vfio_removal_asked(vfio_device *device) {
  if (device->gone.load(std::memory_order_acquire)) return true;
  if (device->removal_fd < 0) return false;
  pollfd one = {device->removal_fd, POLLIN, 0};
  return vfio_sys->poll(&one, 1, 0) > 0;
}

PLX_STATUS vfio_irq_enable(vfio_device *device) {
  std::lock_guard<std::mutex> hold(device->irq_lock);
  if (device->irq_fd >= 0) return PLX_STATUS_OK;
  if (device->irq_count == 0) {
    vfio_report("vfio: %04x:%02x:%02x.%x has no INTx line (its interrupt pin is 0)",
                device->where.domain, device->where.bus, device->where.slot,
                device->where.function);
    return PLX_STATUS_UNSUPPORTED;
  }
  device->irq_fd = vfio_sys->eventfd(0, 0);
  if (device->irq_fd < 0) return PLX_STATUS_INSUFFICIENT_RES;
  if (set_irqs(device, VFIO_PCI_INTX_IRQ_INDEX,
               VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, 1, device->irq_fd) != 0) {
    int error = errno;
    close_fd(&device->irq_fd);
    if (error == EBUSY) {
      // Without the PCI 2.3 interrupt-disable bit the kernel masks the line
      // at the interrupt controller, and needs it unshared.
      vfio_report("vfio: %04x:%02x:%02x.%x: its INTx line is shared with another device and the "
                  "bridge cannot mask it itself (no PCI 2.3 interrupt disable); the kernel log "
                  "says \"genirq: Flags mismatch irq N\": move the board to a slot whose line is "
                  "not shared, or unbind the other device (docs/real-boards.md); registers work, "
                  "interrupts do not",
                  device->where.domain, device->where.bus, device->where.slot,
                  device->where.function);
      return PLX_STATUS_IN_USE;
    }
    if (error == ENODEV) {
      // The kernel gave the function no interrupt: firmware routed no line
      // to its slot. Not a removal: the device is there.
      vfio_report("vfio: %04x:%02x:%02x.%x: no interrupt is routed to its slot (the kernel gives "
                  "it IRQ 0): check the firmware's interrupt routing or use another slot; "
                  "registers work, interrupts do not",
                  device->where.domain, device->where.bus, device->where.slot,
                  device->where.function);
      return PLX_STATUS_UNSUPPORTED;
    }
    vfio_report("vfio: %04x:%02x:%02x.%x: INTx cannot be set up: %s", device->where.domain,
                device->where.bus, device->where.slot, device->where.function,
                std::strerror(error));
    return PLX_STATUS_FAILED;
  }
  return PLX_STATUS_OK;
}

void vfio_irq_disable(vfio_device *device) {
  std::lock_guard<std::mutex> hold(device->irq_lock);
  if (device->irq_fd >= 0 && device->fd >= 0)
    set_irqs(device, VFIO_PCI_INTX_IRQ_INDEX, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER,
             0, -1);
  close_fd(&device->irq_fd);
}

PLX_STATUS vfio_irq_unmask(vfio_device *device) {
  if (device->gone) return PLX_STATUS_INVALID_OBJECT;
  if (set_irqs(device, VFIO_PCI_INTX_IRQ_INDEX, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK,
               1, -1) == 0)
    return PLX_STATUS_OK;
  if (is_gone(errno)) {
    device->gone = true;
    return PLX_STATUS_INVALID_OBJECT;
  }
  return PLX_STATUS_FAILED;
}

vfio_wake vfio_irq_wait(vfio_device *device, int timeout_ms) {
  enum { IRQ, CANCEL, REMOVAL };
  pollfd fds[3] = {
      {device->irq_fd, POLLIN, 0}, {device->cancel_fd, POLLIN, 0}, {device->removal_fd, POLLIN, 0}};
  std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    if (device->gone) return vfio_wake::gone;
    int left = deadline < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - now_ms()));
    int ready = vfio_sys->poll(fds, 3, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return vfio_wake::gone; // the fds themselves are no longer good
    }
    if (ready == 0) return vfio_wake::timeout;
    if (fds[REMOVAL].revents) return vfio_wake::gone; // the caller lets the device go
    // A cancel comes first: an interrupt that fired with it stays counted in
    // its eventfd for the next wait.
    if (fds[CANCEL].revents & POLLIN) {
      drain(device->cancel_fd);
      return vfio_wake::cancelled;
    }
    if (fds[IRQ].revents & POLLIN) {
      if (drain(device->irq_fd)) return vfio_wake::fired;
      continue;
    }
    if ((fds[IRQ].revents | fds[CANCEL].revents) & (POLLERR | POLLHUP | POLLNVAL))
      return vfio_wake::gone;
  }
}

void vfio_irq_wake(vfio_device *device) {
  if (device->cancel_fd >= 0) vfio_sys->eventfd_write(device->cancel_fd, 1);
}
