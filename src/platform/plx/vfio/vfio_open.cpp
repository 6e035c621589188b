// Opening a device bound to vfio-pci: the container and the device's IOMMU
// group (shared by every device of the group that this process opens, since
// the kernel lets a group be opened once), the IOMMU type, the device fd and
// its regions. Each refusal of the kernel becomes a PLX status and a message
// that names the file and what to do.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/plx/vfio/vfio_port.h"
#include "platform/plx/vfio/vfio_sys.h"

namespace {

// Region offsets in the device fd reach past 4 GiB (the kernel puts region
// n at n << 40): a 32-bit off_t would cut them.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Turns a PCI address and group number into an open device in stages: vfio_device_open takes a
// share of the group under groups_lock, asks the group fd for the device fd, then records regions,
// interrupt count and a cancel eventfd. A failure at a later stage runs vfio_device_close on the
// half-open device, which gives the share back. Configuration and register accesses afterwards
// meet in region_io, which checks bounds and marks a lost device as gone, while mappings go
// straight to the device fd. The group table is the state shared between devices; the rest lives
// in the caller's vfio_device.
constexpr int GROUP_SLOTS = 64; // IOMMU groups held at a time
constexpr std::size_t PATH_SIZE = 160;
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;

// One IOMMU group this process holds, with its own container.
struct group_slot {
  // Meaningful only while users is above 0; a released slot keeps its old number, so look-ups test
  // both.
  int number;
  int users; // open devices of the group; 0: slot free
  int group_fd;
  int container_fd;
  bool noiommu;
};

group_slot groups[GROUP_SLOTS];
// Guards groups. It stays held through the whole of group_take, kernel calls included, so two
// threads opening devices of one group cannot both try to open its node; the second finds the slot
// and shares it.
std::mutex groups_lock;

// Leaves -1 behind, so a second call on the same field does nothing and cleanup may run over fds
// that were never opened.
void close_fd(int *fd) {
  if (*fd >= 0) vfio_sys->close(*fd);
  *fd = -1;
}

// The devices of a group that are bound to a driver other than vfio-pci:
// the ones that keep the group from being viable.
struct blocker_list {
  char text[256];
  // Characters in text without the terminating zero; stays at most 255.
  std::size_t used;
  int group;
};

// Callback for dir_walk, run once per device in the group. It returns 0 in every case, since
// another value would stop the walk before all blockers are listed.
int note_blocker(const char *name, void *context) {
  auto *list = static_cast<blocker_list *>(context);
  char path[PATH_SIZE];
  char target[PATH_SIZE];
  std::snprintf(path, sizeof path, "/sys/kernel/iommu_groups/%d/devices/%s/driver", list->group,
                name);
  // readlink writes no terminating zero, so one byte is held back for the one added below.
  ssize_t got = vfio_sys->readlink(path, target, sizeof target - 1);
  if (got <= 0) return 0; // no driver: harmless
  target[got] = 0;
  // The link ends in the driver's name: a target of ../../bus/pci/drivers/nvme gives "nvme".
  const char *driver = std::strrchr(target, '/');
  driver = driver ? driver + 1 : target;
  if (std::strcmp(driver, "vfio-pci") == 0) return 0;
  int n = std::snprintf(list->text + list->used, sizeof list->text - list->used, "%s%s (%s)",
                        list->used ? ", " : "", name, driver);
  // snprintf returns the length it wanted, not what fitted. With 250 used and a 20-character entry
  // the sum is 270, cut to 255; later calls then have one byte left and write only the terminator,
  // never past the array.
  if (n > 0) list->used = std::min(sizeof list->text - 1, list->used + static_cast<std::size_t>(n));
  return 0;
}

// Callers pass errno as an argument, taken before any cleanup: the messages and close calls that
// follow may overwrite it.
PLX_STATUS open_failure(const char *path, int error, const char *device) {
  switch (error) {
  case EACCES:
    vfio_report("vfio: %s: permission denied; give your user the group's node with a udev rule "
                "such as SUBSYSTEM==\"vfio\", GROUP=\"quillbeam\", MODE=\"0660\" in "
                "/etc/udev/rules.d/90-quillbeam-vfio.rules, then `udevadm trigger` "
                "(docs/real-boards.md)",
                path);
    return PLX_STATUS_INVALID_ACCESS;
  case EBUSY:
    vfio_report("vfio: %s: %s is in use by another process (a virtual machine or another "
                "program); `fuser -v %s` names it, close it first",
                path, device, path);
    return PLX_STATUS_IN_USE;
  case EPERM:
    vfio_report("vfio: %s: not permitted; the no-IOMMU mode needs CAP_SYS_RAWIO (run as root), "
                "an IOMMU group needs interrupt remapping (intel_iommu=on or amd_iommu=on)",
                path);
    return PLX_STATUS_INVALID_ACCESS;
  case ENOENT:
    vfio_report("vfio: %s is missing: vfio is not loaded or the device is not bound to vfio-pci "
                "(modprobe vfio-pci; docs/real-boards.md)",
                path);
    return PLX_STATUS_NO_DRIVER;
  default:
    vfio_report("vfio: %s: %s", path, std::strerror(error));
    return PLX_STATUS_FAILED;
  }
}

// Opens the group's node and a container for it, or takes another share of
// one this process already holds. groups_lock held.
PLX_STATUS group_take(const vfio_found *where, const char *name, int *slot_out) {
  int free_slot = -1;
  // The whole table is searched before a free slot is used, as the group may sit behind an earlier
  // gap. With slot 0 free and the group in slot 1, slot 1 is shared.
  for (int s = 0; s < GROUP_SLOTS; ++s) {
    if (groups[s].users > 0 && groups[s].number == where->group) {
      ++groups[s].users;
      *slot_out = s;
      return PLX_STATUS_OK;
    }
    if (groups[s].users == 0 && free_slot < 0) free_slot = s;
  }
  // Tested after the search without harm: a negative number is never stored, so it cannot match a
  // used slot.
  if (where->group < 0) {
    vfio_report("vfio: %s/%s has no iommu_group: the kernel gives it no IOMMU group (enable the "
                "IOMMU, or the no-IOMMU mode: docs/real-boards.md)",
                VFIO_DEVICES_DIR, name);
    return PLX_STATUS_NO_DRIVER;
  }
  if (free_slot < 0) {
    vfio_report("vfio: %s: this process holds %d IOMMU groups already", name, GROUP_SLOTS);
    return PLX_STATUS_INSUFFICIENT_RES;
  }

  // Built in a local and copied to the table only on success, so a failed take leaves the table as
  // it was.
  group_slot g{where->group, 0, -1, -1, false};
  g.container_fd = vfio_sys->open(VFIO_CONTAINER_PATH, O_RDWR);
  if (g.container_fd < 0) return open_failure(VFIO_CONTAINER_PATH, errno, name);
  if (vfio_sys->ioctl(g.container_fd, VFIO_GET_API_VERSION, nullptr) != VFIO_API_VERSION) {
    vfio_report("vfio: %s speaks another VFIO API version than %d; this kernel is not supported",
                VFIO_CONTAINER_PATH, VFIO_API_VERSION);
    close_fd(&g.container_fd);
    return PLX_STATUS_VER_MISMATCH;
  }

  char path[PATH_SIZE];
  std::snprintf(path, sizeof path, "/dev/vfio/%d", where->group);
  g.group_fd = vfio_sys->open(path, O_RDWR);
  // Only a missing node leads to the second name; a refusal such as EACCES or EBUSY on the normal
  // node is reported as it is.
  if (g.group_fd < 0 && errno == ENOENT) {
    // The kernel's no-IOMMU mode names its groups apart.
    std::snprintf(path, sizeof path, "/dev/vfio/noiommu-%d", where->group);
    g.group_fd = vfio_sys->open(path, O_RDWR);
    g.noiommu = true;
  }
  PLX_STATUS status = PLX_STATUS_OK;
  if (g.group_fd < 0) {
    // Both names are missing, so the message goes back to the normal one, which is the node the
    // user should expect.
    if (errno == ENOENT) std::snprintf(path, sizeof path, "/dev/vfio/%d", where->group);
    status = open_failure(path, errno, name);
  }

  // From here each step runs only while status is still OK, so the first failure is the one
  // reported and both fds are closed in one place below.
  vfio_group_status group_status{};
  group_status.argsz = sizeof group_status;
  if (status == PLX_STATUS_OK &&
      vfio_sys->ioctl(g.group_fd, VFIO_GROUP_GET_STATUS, &group_status) != 0)
    status = open_failure(path, errno, name);
  // The kernel refuses to attach a group to a container until it is viable, so this comes before
  // VFIO_GROUP_SET_CONTAINER and can name the drivers in the way.
  if (status == PLX_STATUS_OK && !(group_status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
    blocker_list blockers{{}, 0, where->group};
    char dir[PATH_SIZE];
    std::snprintf(dir, sizeof dir, "/sys/kernel/iommu_groups/%d/devices", where->group);
    vfio_sys->dir_walk(dir, note_blocker, &blockers);
    vfio_report("vfio: %s: IOMMU group %d is not viable: another device of the group is still "
                "bound to a host driver (%s); bind every device in %s to vfio-pci, or unbind it",
                path, where->group, blockers.used ? blockers.text : "see the group's devices", dir);
    status = PLX_STATUS_INVALID_STATE;
  }
  if (status == PLX_STATUS_OK &&
      vfio_sys->ioctl(g.group_fd, VFIO_GROUP_SET_CONTAINER, &g.container_fd) != 0)
    status = open_failure(path, errno, name);
  if (status == PLX_STATUS_OK) {
    // The ioctl's third argument is an integer here, passed in the pointer.
    // NOLINTBEGIN(performance-no-int-to-ptr)
    unsigned long type = VFIO_NOIOMMU_IOMMU;
    // The order matters: a container accepts an IOMMU type only once a group is attached. Type 1
    // v2 is preferred where the kernel offers it, v1 is the fallback; a no-IOMMU group takes
    // neither.
    if (!g.noiommu)
      type = vfio_sys->ioctl(g.container_fd, VFIO_CHECK_EXTENSION,
                             reinterpret_cast<void *>(VFIO_TYPE1v2_IOMMU)) > 0
                 ? VFIO_TYPE1v2_IOMMU
                 : VFIO_TYPE1_IOMMU;
    if (vfio_sys->ioctl(g.container_fd, VFIO_SET_IOMMU, reinterpret_cast<void *>(type)) != 0)
      status = open_failure(VFIO_CONTAINER_PATH, errno, name);
    // NOLINTEND(performance-no-int-to-ptr)
  }
  if (status != PLX_STATUS_OK) {
    close_fd(&g.group_fd);
    close_fd(&g.container_fd);
    return status;
  }
  if (g.noiommu)
    vfio_report("vfio: %s: no-IOMMU mode; the device can reach all memory and the kernel is "
                "tainted",
                path);
  g.users = 1;
  groups[free_slot] = g;
  *slot_out = free_slot;
  return PLX_STATUS_OK;
}

// The last device of a group gives it back: the group leaves its container
// first. After a removal the kernel has detached the group itself and
// answers EINVAL (or ENODEV, the group being gone): nothing to report then.
void group_give_back(int slot, bool device_gone) {
  std::lock_guard<std::mutex> hold(groups_lock);
  group_slot &g = groups[slot];
  if (g.users <= 0 || --g.users > 0) return;
  if (vfio_sys->ioctl(g.group_fd, VFIO_GROUP_UNSET_CONTAINER, nullptr) != 0) {
    int error = errno;
    if (!(device_gone && (error == EINVAL || error == ENODEV)))
      vfio_report("vfio: /dev/vfio/%d: the group cannot leave its container: %s", g.number,
                  std::strerror(error));
  }
  close_fd(&g.group_fd);
  close_fd(&g.container_fd);
}

// Fills regions[ours] from the kernel's region index. On EINVAL the entry is left untouched, so
// its size is 0 only because the caller zero-filled the device.
PLX_STATUS region_info(vfio_device *device, int ours, unsigned index) {
  vfio_region_info info{};
  info.argsz = sizeof info;
  info.index = index;
  if (vfio_sys->ioctl(device->fd, VFIO_DEVICE_GET_REGION_INFO, &info) != 0) {
    if (errno == EINVAL) return PLX_STATUS_OK; // no such region: size 0
    return PLX_STATUS_FAILED;
  }
  device->regions[ours] = {info.offset, info.size, info.flags};
  return PLX_STATUS_OK;
}

// A device whose fd gives ENODEV is gone. An EIO is not taken for that: the
// kernel answers it too while the device's memory decoding is off (after a
// reset, or a command register written by someone else), which a later
// access may find mended.
bool is_gone(int error) {
  return error == ENODEV;
}

bool region_io(vfio_device *device, int region, std::uint64_t offset, void *data, std::size_t size,
               bool write) {
  const vfio_region &r = device->regions[region];
  if (offset + size > r.size || offset + size < offset) return false;
  if (device->gone.load(std::memory_order_acquire)) return false; // its fd may be closed
  off_t at = static_cast<off_t>(r.offset + offset);
  ssize_t done = write ? vfio_sys->pwrite(device->fd, data, size, at)
                       : vfio_sys->pread(device->fd, data, size, at);
  if (done == static_cast<ssize_t>(size)) return true;
  if (done < 0 && is_gone(errno)) device->gone = true;
  return false;
}

} // namespace

PLX_STATUS vfio_device_open(const vfio_found *where, vfio_device *device) {
  char name[16];
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", where->domain, where->bus, where->slot,
                where->function);
  device->where = *where;
  device->fd = device->irq_fd = device->cancel_fd = device->removal_fd = -1;
  device->group_slot = -1;
  PLX_STATUS status;
  int group_fd;
  bool noiommu;
  {
    std::lock_guard<std::mutex> hold(groups_lock);
    status = group_take(where, name, &device->group_slot);
    group_fd = status == PLX_STATUS_OK ? groups[device->group_slot].group_fd : -1;
    noiommu = status == PLX_STATUS_OK && groups[device->group_slot].noiommu;
  }
  if (status != PLX_STATUS_OK) return status;

  char group_path[PATH_SIZE];
  std::snprintf(group_path, sizeof group_path, "/dev/vfio/%s%d", noiommu ? "noiommu-" : "",
                where->group);
  device->fd = vfio_sys->ioctl(group_fd, VFIO_GROUP_GET_DEVICE_FD, name);
  if (device->fd < 0) {
    device->fd = -1;
    status = open_failure(group_path, errno, name);
  }
  vfio_device_info info{};
  info.argsz = sizeof info;
  if (status == PLX_STATUS_OK && vfio_sys->ioctl(device->fd, VFIO_DEVICE_GET_INFO, &info) != 0)
    status = open_failure(group_path, errno, name);
  if (status == PLX_STATUS_OK && !(info.flags & VFIO_DEVICE_FLAGS_PCI)) {
    vfio_report("vfio: %s: %s is not a PCI device", group_path, name);
    status = PLX_STATUS_INVALID_OBJECT;
  }
  for (int bar = 0; status == PLX_STATUS_OK && bar < VFIO_BARS; ++bar)
    status = region_info(device, bar, VFIO_PCI_BAR0_REGION_INDEX + bar);
  if (status == PLX_STATUS_OK)
    status = region_info(device, VFIO_CONFIG, VFIO_PCI_CONFIG_REGION_INDEX);
  if (status == PLX_STATUS_OK && device->regions[VFIO_CONFIG].size == 0) {
    vfio_report("vfio: %s: %s gives no configuration region", group_path, name);
    status = PLX_STATUS_FAILED;
  }
  if (status == PLX_STATUS_OK) {
    vfio_irq_info irq{};
    irq.argsz = sizeof irq;
    irq.index = VFIO_PCI_INTX_IRQ_INDEX;
    if (vfio_sys->ioctl(device->fd, VFIO_DEVICE_GET_IRQ_INFO, &irq) == 0)
      device->irq_count = irq.count;
    vfio_removal_watch(device);
    // A counting eventfd: each cancel ends one wait, none is lost.
    device->cancel_fd = vfio_sys->eventfd(0, EFD_SEMAPHORE);
    if (device->cancel_fd < 0) status = PLX_STATUS_INSUFFICIENT_RES;
  }
  if (status != PLX_STATUS_OK) vfio_device_close(device);
  return status;
}

namespace {

// The device's hold on the kernel: its interrupt, its removal watch, its fd
// and its share of the group.
void device_let_go(vfio_device *device) {
  vfio_irq_disable(device);
  vfio_removal_unwatch(device);
  close_fd(&device->fd);
  if (device->group_slot >= 0)
    group_give_back(device->group_slot, device->gone.load(std::memory_order_acquire));
  device->group_slot = -1;
}

} // namespace

void vfio_device_close(vfio_device *device) {
  device_let_go(device);
  close_fd(&device->cancel_fd);
}

void vfio_device_release(vfio_device *device) {
  if (device->gone.exchange(true, std::memory_order_acq_rel) && device->fd < 0) return;
  device_let_go(device);
}

PLX_STATUS vfio_config_read(vfio_device *device, std::uint32_t offset, void *value,
                            std::size_t size) {
  if (region_io(device, VFIO_CONFIG, offset, value, size, false)) return PLX_STATUS_OK;
  // All ones is what a PCI read without an answering device yields, so a caller that ignores the
  // status does not act on stale bytes.
  std::memset(value, 0xFF, size);
  return device->gone ? PLX_STATUS_INVALID_OBJECT : PLX_STATUS_FAILED;
}

PLX_STATUS vfio_config_write(vfio_device *device, std::uint32_t offset, const void *value,
                             std::size_t size) {
  // The cast is sound because region_io only reads through the pointer when writing to the device.
  if (region_io(device, VFIO_CONFIG, offset, const_cast<void *>(value), size, true))
    return PLX_STATUS_OK;
  return device->gone ? PLX_STATUS_INVALID_OBJECT : PLX_STATUS_FAILED;
}

std::uint32_t vfio_region_read(vfio_device *device, int bar, std::uint64_t offset, int width) {
  std::uint32_t value = 0;
  // The range check also keeps callers away from the configuration region, whose index 6 directly
  // follows the last BAR.
  if (bar < 0 || bar >= VFIO_BARS ||
      !region_io(device, bar, offset, &value, static_cast<std::size_t>(width), false))
    return width >= 4 ? ALL_ONES : (1u << (8 * width)) - 1;
  return value;
}

void vfio_region_write(vfio_device *device, int bar, std::uint64_t offset, int width,
                       std::uint32_t value) {
  if (bar < 0 || bar >= VFIO_BARS) return;
  // The result is dropped; a lost device shows up only in device->gone.
  region_io(device, bar, offset, &value, static_cast<std::size_t>(width), true);
}

void *vfio_region_mmap(vfio_device *device, int bar, std::size_t *length) {
  if (bar < 0 || bar >= VFIO_BARS) return nullptr;
  const vfio_region &r = device->regions[bar];
  if (r.size == 0 || !(r.flags & VFIO_REGION_INFO_FLAG_MMAP)) return nullptr;
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = (static_cast<std::size_t>(r.size) + page - 1) / page * page;
  void *address = vfio_sys->mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, device->fd,
                                 static_cast<off_t>(r.offset));
  if (address == MAP_FAILED) return nullptr;
  // A child forked while the BAR is mapped would hold the device through the
  // mapping, and the kernel could not complete a removal until it exits.
  vfio_sys->madvise(address, size, MADV_DONTFORK);
  *length = size;
  return address;
}

void vfio_region_munmap(void *address, std::size_t length) {
  vfio_sys->munmap(address, length);
}

bool vfio_groups_fork_try_lock() {
  return groups_lock.try_lock();
}

void vfio_groups_fork_unlock() {
  groups_lock.unlock();
}
