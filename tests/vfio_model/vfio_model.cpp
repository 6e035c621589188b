// The model of the kernel's VFIO interface and of sysfs (vfio_model.h).
// Descriptors it hands out are numbers of its own; eventfds and anonymous
// mappings are the real kernel's, so that poll works on them as it does.
#include "vfio_model.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/vfio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Model descriptors start far above the low numbers the real kernel gives out, because model_close
// and model_read look a number up in fds first and take one that is not there as real.
constexpr int FIRST_FD = 40000;
// The table is a fixed array so that a device's address stays put: intx_start hands a pointer to
// the entry to the backing as its callback context.
constexpr int MAX_DEVICES = 160;
constexpr unsigned REGION_SHIFT = 40; // region index in the device fd's offsets
// An offset splits into region and position: BAR 2 at byte 8 is 0x20000000008, which shifts down
// to 2 and masks to 8.
constexpr std::uint64_t REGION_MASK = (1ull << REGION_SHIFT) - 1;
constexpr std::uint64_t CONFIG_SIZE = 256;

enum class kind { container, group, device, file };

struct fake_fd {
  kind what;
  int index; // group number, device number, or container id
  // What is left to read of a sysfs attribute. model_read removes what it hands out, so an empty
  // string reads as end of file.
  std::string content;
};

// One device as the model's kernel sees it. Entries are reused after vfio_model_reset, which just
// sets the count back, so a new field needs its starting value in vfio_model_add.
struct model_dev {
  vfio_model_device d;
  // Set by vfio_model_remove and cleared when the entry is added anew. Ioctls and region accesses
  // then fail with ENODEV, while close and munmap still work, so that the holder can let go.
  bool removed;
  int intx_error;
  int bar_error; // BAR accesses fail with it while non-zero
  int unmask_count;
  // The memory behind a mappable BAR, -1 for the others. ram is the model's own mapping of the
  // same pages, so a test's write there shows in the library's mapping.
  int memfd[6];
  volatile std::uint32_t *ram[6];
  std::uint64_t ram_size[6];
  // -1 while triggering is off. It is atomic because intx_fired reads it before it takes the lock.
  std::atomic<int> trigger_fd; // the INTx eventfd while triggering is set
  // The eventfd that vfio_model_remove signals to ask for the device back, or -1 when none was
  // set.
  int request_fd;
  int opened; // device fds open
  // Odd but legal answers, armed by the vfio_model_odd_* calls.
  std::uint64_t short_size[6]; // non-zero: the region info's size for the BAR
  unsigned mmap_refused;       // bit n: BAR n offers mmap and refuses it
  bool fire_twice;             // the next assertion is signalled again at its unmask
  bool fire_again;             // an assertion waits for its second signal
};

// The attach state that orders the calls: SET_IOMMU needs groups above zero, and a device fd needs
// iommu_set.
struct container_rec {
  int groups;
  bool iommu_set;
};

// The model's state lives as long as the process: the library may still
// reach the kernel from its own unload at process exit, after this file's
// static objects would be gone.
struct model_state {
  // Recursive because a call that holds it can come back to it: an ioctl that starts the trigger
  // reaches intx_fired through intx_look, and intx_fired locks again.
  std::recursive_mutex lock;
  model_dev devices[MAX_DEVICES];
  int device_count = 0;
  bool container_present = true;
  bool noiommu = false;
  // The errno that opening a group fails with, by group number; zero or no entry lets the open go
  // on.
  std::map<int, int> group_errors;
  std::set<int> groups_open;
  std::map<int, fake_fd> fds;
  std::map<int, container_rec> containers;
  std::map<int, int> group_container; // group -> container fd
  // Real descriptors made by model_eventfd. model_close closes a real descriptor just when it is
  // listed here, and an entry left behind shows in vfio_model_open_count.
  std::set<int> eventfds;
  std::map<void *, std::size_t> maps;
  std::map<void *, int> map_device; // the device behind each mapping
  std::set<void *> dontfork;        // mappings a fork leaves out
  int next_fd = FIRST_FD;
  bool type1v2 = true;          // the container offers the type 1 v2 IOMMU
  unsigned long iommu_type = 0; // what the last SET_IOMMU set
};
model_state &state = *new model_state;

// Freed after the library's own destructor (a smaller number runs later).
__attribute__((destructor(101))) void free_state() {
  delete &state;
}
// Short names for the members of state. They must come after it in the file, since initialisation
// runs from top to bottom.
std::recursive_mutex &lock = state.lock;
model_dev (&devices)[MAX_DEVICES] = state.devices;
int &device_count = state.device_count;
bool &container_present = state.container_present;
bool &noiommu = state.noiommu;
std::map<int, int> &group_errors = state.group_errors;
std::set<int> &groups_open = state.groups_open;
std::map<int, fake_fd> &fds = state.fds;
std::map<int, container_rec> &containers = state.containers;
std::map<int, int> &group_container = state.group_container;
std::set<int> &eventfds = state.eventfds;
std::map<void *, std::size_t> &maps = state.maps;
std::map<void *, int> &map_device = state.map_device;
std::set<void *> &dontfork = state.dontfork;
int &next_fd = state.next_fd;

// Returns -1 the way a system call does, so a caller can write return fail(...) whether its result
// is int or ssize_t.
int fail(int error) {
  errno = error;
  return -1;
}

// Numbers go up and are not reused, not even after a reset, so a descriptor used after its close
// is unknown and gives EBADF instead of reaching a newer object. The caller holds the lock.
int new_fd(kind what, int index, std::string content = {}) {
  int fd = next_fd++;
  fds[fd] = {what, index, std::move(content)};
  return fd;
}

fake_fd *find_fd(int fd) {
  auto at = fds.find(fd);
  return at == fds.end() ? nullptr : &at->second;
}

int device_by_address(const std::string &address) {
  for (int i = 0; i < device_count; ++i)
    if (address == devices[i].d.address) return i;
  return -1;
}

bool bound_to_vfio(const model_dev &m) {
  return std::strcmp(m.d.driver, "vfio-pci") == 0;
}

// A group has a node under /dev/vfio once one of its devices is bound to vfio-pci; devices on
// other drivers alone do not bring it up.
bool group_exists(int group) {
  for (int i = 0; i < device_count; ++i)
    if (devices[i].d.group == group && bound_to_vfio(devices[i])) return true;
  return false;
}

// A device without a driver, on vfio-pci or on pcieport does not spoil its group. One vfio-pci
// device beside a pcieport bridge is viable; add a device on ahci and the group is not.
bool group_viable(int group) {
  for (int i = 0; i < device_count; ++i) {
    const char *driver = devices[i].d.driver;
    if (devices[i].d.group == group && *driver && std::strcmp(driver, "vfio-pci") != 0 &&
        std::strcmp(driver, "pcieport") != 0)
      return false;
  }
  return true;
}

// The kernel's INTx handler: each assertion signals the trigger; the line
// stays masked (the backing's own mask) until an unmask.
void intx_fired(void *context) {
  auto *m = static_cast<model_dev *>(context);
  // Without a trigger the assertion is dropped here. It is not lost if the line stays asserted,
  // because intx_start looks at the line once more.
  int fd = m->trigger_fd.load();
  if (fd < 0) return;
  ::eventfd_write(fd, 1);
  std::lock_guard<std::recursive_mutex> hold(lock);
  // The armed flag moves on to fire_again and is cleared, so one assertion is doubled: the first
  // signal went out above, the second follows at the next unmask in set_irqs.
  if (m->fire_twice) m->fire_again = true;
  m->fire_twice = false;
}

// Stopping a trigger that is not set does nothing, so set_irqs can call this before each start and
// model_close at the last close without asking first.
void intx_stop(model_dev &m) {
  if (m.trigger_fd.load() < 0) return;
  m.d.backing->irq_connect(m.d.backing->context, nullptr, nullptr);
  m.trigger_fd.store(-1);
}

// After anything that may have asserted the line from the driver's side (a
// register write, an unmask, the trigger's start), where the device calls
// no routine of its own: the kernel sees the assertion all the same.
void intx_look(model_dev &m) {
  const vfio_model_backing *b = m.d.backing;
  // The trigger is tested first because a device may have no backing, and set_irqs sets a trigger
  // just where there is one. irq_look must answer true once per assertion and then stay quiet
  // until irq_unmask, or each register write would signal again.
  if (m.trigger_fd.load() >= 0 && b->irq_look(b->context)) intx_fired(&m);
}

void intx_start(model_dev &m, int fd) {
  const vfio_model_backing *b = m.d.backing;
  // The trigger is stored before the backing is connected, so an assertion raised during
  // irq_connect already finds its eventfd. The look afterwards catches a line that was asserted
  // earlier.
  m.trigger_fd.store(fd);
  b->irq_connect(b->context, intx_fired, &m);
  intx_look(m);
}

// ---- sysfs ----------------------------------------------------------------------

std::string hex_line(unsigned value, int digits) {
  // Zero-padded to the given digits, as sysfs prints it: 0x10B5 with 4 digits becomes 0x10b5 and a
  // newline, and 1 with 2 digits becomes 0x01.
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
  return text;
}

int open_sysfs(const std::string &path) {
  const std::string prefix = "/sys/bus/pci/devices/";
  if (path.compare(0, prefix.size(), prefix) != 0) return fail(ENOENT);
  // For /sys/bus/pci/devices/0000:02:00.0/vendor the rest is 0000:02:00.0/vendor: the slash at 12
  // parts the address from the attribute. A path without that slash gets ENOENT.
  std::string rest = path.substr(prefix.size());
  std::size_t slash = rest.find('/');
  int dev = slash == std::string::npos ? -1 : device_by_address(rest.substr(0, slash));
  if (dev < 0) return fail(ENOENT);
  const vfio_model_device &d = devices[dev].d;
  std::string attribute = rest.substr(slash + 1);
  if (attribute == "vendor") return new_fd(kind::file, dev, hex_line(d.vendor_id, 4));
  if (attribute == "device") return new_fd(kind::file, dev, hex_line(d.device_id, 4));
  if (attribute == "subsystem_vendor") return new_fd(kind::file, dev, hex_line(d.sub_vendor_id, 4));
  if (attribute == "subsystem_device") return new_fd(kind::file, dev, hex_line(d.sub_device_id, 4));
  if (attribute == "revision") return new_fd(kind::file, dev, hex_line(d.revision, 2));
  return fail(ENOENT);
}

int open_group(int group, bool named_noiommu) {
  // The name must fit the mode: with no-IOMMU on, group 7 exists as noiommu-7 and plain 7 is not
  // found, and the other way round with it off.
  if (named_noiommu != noiommu || !group_exists(group)) return fail(ENOENT);
  auto error = group_errors.find(group);
  if (error != group_errors.end() && error->second) return fail(error->second);
  // A group has one opener at a time. Until model_close takes the number out of the set, a second
  // open gets EBUSY.
  if (groups_open.count(group)) return fail(EBUSY);
  groups_open.insert(group);
  return new_fd(kind::group, group);
}

// ---- the ioctls --------------------------------------------------------------------

int container_ioctl(int fd, unsigned long request, void *argument) {
  container_rec &c = containers[fd];
  // For CHECK_EXTENSION and SET_IOMMU the argument is the number itself, not a pointer to it.
  unsigned long value = reinterpret_cast<unsigned long>(argument);
  switch (request) {
  case VFIO_GET_API_VERSION:
    return VFIO_API_VERSION;
  case VFIO_CHECK_EXTENSION:
    if (noiommu) return value == VFIO_NOIOMMU_IOMMU;
    return value == VFIO_TYPE1_IOMMU || (value == VFIO_TYPE1v2_IOMMU && state.type1v2);
  case VFIO_SET_IOMMU:
    if (c.groups == 0 || c.iommu_set) return fail(EINVAL);
    // In no-IOMMU mode just that type passes. Otherwise type 1 passes, and type 1 v2 passes while
    // it is offered: with type1v2 false, asking for v2 gives EINVAL and asking for type 1 still
    // works.
    if (noiommu ? value != VFIO_NOIOMMU_IOMMU
                : value != VFIO_TYPE1_IOMMU && !(value == VFIO_TYPE1v2_IOMMU && state.type1v2))
      return fail(EINVAL);
    c.iommu_set = true;
    state.iommu_type = value;
    return 0;
  default:
    return fail(ENOTTY);
  }
}

// Every device of the group was removed: the kernel has let the group go.
bool group_removed(int group) {
  // Keeps a group without devices from counting as removed. With two devices in group 7, removing
  // one leaves the group in place; removing both takes it away.
  bool any = false;
  for (int i = 0; i < device_count; ++i) {
    if (devices[i].d.group != group) continue;
    if (!devices[i].removed) return false;
    any = true;
  }
  return any;
}

int group_ioctl(int group, unsigned long request, void *argument) {
  // A removed group refuses even to leave its container. Its entry in group_container then goes
  // when the group's descriptor is closed.
  if (group_removed(group)) {
    if (request == VFIO_GROUP_UNSET_CONTAINER) return fail(EINVAL);
    return fail(ENODEV);
  }
  switch (request) {
  case VFIO_GROUP_UNSET_CONTAINER: {
    auto at = group_container.find(group);
    if (at == group_container.end()) return fail(EINVAL);
    // The count comes down first, because the container's number is read through the iterator that
    // the erase ends.
    --containers[at->second].groups;
    group_container.erase(at);
    return 0;
  }
  case VFIO_GROUP_GET_STATUS: {
    auto *status = static_cast<vfio_group_status *>(argument);
    if (status->argsz < sizeof *status) return fail(EINVAL);
    status->flags = (group_viable(group) ? VFIO_GROUP_FLAGS_VIABLE : 0) |
                    (group_container.count(group) ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
    return 0;
  }
  case VFIO_GROUP_SET_CONTAINER: {
    int container = *static_cast<int *>(argument);
    fake_fd *c = find_fd(container);
    if (!c || c->what != kind::container) return fail(EBADF);
    if (group_container.count(group)) return fail(EINVAL);
    // Viability is enforced here, at the attach, so a group with a foreign driver never reaches
    // SET_IOMMU or a device fd.
    if (!group_viable(group)) return fail(EPERM);
    group_container[group] = container;
    ++containers[container].groups;
    return 0;
  }
  case VFIO_GROUP_GET_DEVICE_FD: {
    auto at = group_container.find(group);
    // This fixes the order of the opening: open the container and the group, SET_CONTAINER,
    // SET_IOMMU, then the device fd. A step left out ends here in EINVAL.
    if (at == group_container.end() || !containers[at->second].iommu_set) return fail(EINVAL);
    int dev = device_by_address(static_cast<const char *>(argument));
    if (dev < 0 || devices[dev].d.group != group || !bound_to_vfio(devices[dev]) ||
        devices[dev].removed)
      return fail(ENODEV);
    ++devices[dev].opened;
    return new_fd(kind::device, dev);
  }
  default:
    return fail(ENOTTY);
  }
}

int set_irqs(model_dev &m, const void *argument) {
  vfio_irq_set head;
  // The request is a fixed head followed by data of varying length, so the head is copied out by
  // itself and the data is measured before it is touched.
  std::memcpy(&head, argument, sizeof head);
  if (head.argsz < sizeof head) return fail(EINVAL);
  std::uint32_t type = head.flags & VFIO_IRQ_SET_DATA_TYPE_MASK;
  std::uint32_t action = head.flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
  std::size_t data = type == VFIO_IRQ_SET_DATA_EVENTFD ? 4u * head.count
                     : type == VFIO_IRQ_SET_DATA_BOOL  ? head.count
                                                       : 0;
  // The head is five 32-bit words, 20 bytes, so a request with one eventfd needs an argsz of at
  // least 24. The bit counts demand exactly one data type and one action.
  if (head.argsz < sizeof head + data || __builtin_popcount(type) != 1 ||
      __builtin_popcount(action) != 1)
    return fail(EINVAL);
  std::int32_t fd = -1;
  if (type == VFIO_IRQ_SET_DATA_EVENTFD && head.count)
    std::memcpy(&fd, static_cast<const unsigned char *>(argument) + sizeof head, sizeof fd);
  const vfio_model_backing *b = m.d.backing;
  // Handled before the backing is looked at, so a device without one can still be asked for back.
  // A count of 0 takes the request eventfd away.
  if (head.index == VFIO_PCI_REQ_IRQ_INDEX) {
    if (action != VFIO_IRQ_SET_ACTION_TRIGGER) return fail(EINVAL);
    m.request_fd = head.count ? fd : -1;
    return 0;
  }
  if (head.index != VFIO_PCI_INTX_IRQ_INDEX || !b || !b->irq_connect) return fail(EINVAL);
  if (action == VFIO_IRQ_SET_ACTION_UNMASK) {
    if (type != VFIO_IRQ_SET_DATA_NONE || head.count != 1) return fail(EINVAL);
    ++m.unmask_count;
    b->irq_unmask(b->context);
    // The order matters: the line is unmasked first, and only then can the look find a level that
    // is still asserted and signal it again.
    intx_look(m);
    // The second signal of a doubled assertion goes out whether or not the line is still asserted,
    // so the handler may find nothing to serve.
    if (m.fire_again && m.trigger_fd.load() >= 0) ::eventfd_write(m.trigger_fd.load(), 1);
    m.fire_again = false;
    return 0;
  }
  if (action != VFIO_IRQ_SET_ACTION_TRIGGER) return fail(EINVAL);
  if (type == VFIO_IRQ_SET_DATA_NONE && head.count == 0) {
    intx_stop(m);
    return 0;
  }
  if (type != VFIO_IRQ_SET_DATA_EVENTFD || head.count != 1 || fd < 0) return fail(EINVAL);
  // Refused before the old trigger is stopped, so a failing request leaves the state as it was.
  if (m.intx_error) return fail(m.intx_error);
  intx_stop(m);
  intx_start(m, fd);
  return 0;
}

int device_ioctl(int dev, unsigned long request, void *argument) {
  model_dev &m = devices[dev];
  if (m.removed) return fail(ENODEV);
  switch (request) {
  case VFIO_DEVICE_GET_INFO: {
    auto *info = static_cast<vfio_device_info *>(argument);
    if (info->argsz < sizeof *info) return fail(EINVAL);
    info->flags = VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET;
    info->num_regions = VFIO_PCI_NUM_REGIONS;
    info->num_irqs = VFIO_PCI_NUM_IRQS;
    return 0;
  }
  case VFIO_DEVICE_GET_REGION_INFO: {
    auto *info = static_cast<vfio_region_info *>(argument);
    if (info->argsz < sizeof *info || info->index >= VFIO_PCI_NUM_REGIONS) return fail(EINVAL);
    info->offset = static_cast<std::uint64_t>(info->index) << REGION_SHIFT;
    // A BAR that is not there still gets a successful answer, with size 0 and no flags.
    info->size = 0;
    info->flags = 0;
    if (info->index <= VFIO_PCI_BAR5_REGION_INDEX && m.d.backing)
      info->size = m.d.backing->bar_size[info->index];
    if (info->index == VFIO_PCI_CONFIG_REGION_INDEX) info->size = CONFIG_SIZE;
    if (info->size)
      info->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
                    ((m.d.mmap_bars >> info->index) & 1 ? VFIO_REGION_INFO_FLAG_MMAP : 0);
    if (info->index <= VFIO_PCI_BAR5_REGION_INDEX && info->size) {
      // Only the answer is shortened: region_access still goes by the real bar_size. With 64 told,
      // a write at 0x68 would reach a larger BAR, which is how a test can see the limit being
      // kept.
      if (m.short_size[info->index]) {
        // Shorter than the BAR, with capabilities the record has no room
        // for: the kernel says how long a record they need.
        info->size = m.short_size[info->index];
        info->flags |= VFIO_REGION_INFO_FLAG_CAPS;
        info->argsz = sizeof *info + 16;
        info->cap_offset = 0;
      }
      // The offer alone. A BAR left out of mmap_bars has no ram, so model_mmap then refuses it
      // with EINVAL.
      if ((m.mmap_refused >> info->index) & 1) info->flags |= VFIO_REGION_INFO_FLAG_MMAP;
    }
    return 0;
  }
  case VFIO_DEVICE_GET_IRQ_INFO: {
    auto *info = static_cast<vfio_irq_info *>(argument);
    if (info->argsz < sizeof *info || info->index >= VFIO_PCI_NUM_IRQS) return fail(EINVAL);
    info->flags = VFIO_IRQ_INFO_EVENTFD;
    // An interrupt index that is not served answers with a count of 0 instead of an error.
    info->count = 0;
    if (info->index == VFIO_PCI_INTX_IRQ_INDEX && m.d.backing && m.d.backing->irq_connect) {
      info->flags |= VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED;
      info->count = 1;
    }
    if (info->index == VFIO_PCI_REQ_IRQ_INDEX) info->count = 1;
    return 0;
  }
  case VFIO_DEVICE_SET_IRQS:
    return set_irqs(m, argument);
  default:
    return fail(ENOTTY);
  }
}

// ---- regions ----------------------------------------------------------------------

ssize_t region_access(int dev, void *buffer, std::size_t count, off_t offset, bool write) {
  model_dev &m = devices[dev];
  if (m.removed) return fail(ENODEV);
  std::uint64_t index = static_cast<std::uint64_t>(offset) >> REGION_SHIFT;
  std::uint64_t at = static_cast<std::uint64_t>(offset) & REGION_MASK;
  const vfio_model_backing *b = m.d.backing;
  int width = static_cast<int>(count);
  // Accesses are 1, 2 or 4 bytes and aligned to their width. The width is tested before the
  // remainder, so a count of 0 is refused without a division by zero.
  if (!b || (width != 1 && width != 2 && width != 4) || at % count) return fail(EINVAL);
  if (index == VFIO_PCI_CONFIG_REGION_INDEX) {
    if (at + count > CONFIG_SIZE) return fail(EINVAL);
    std::uint16_t aligned = static_cast<std::uint16_t>(at & ~3u);
    std::uint32_t value = 0;
    if (write) {
      // The port writes whole registers; a narrower write is not modelled.
      if (width != 4) return fail(EINVAL);
      std::memcpy(&value, buffer, 4);
      if (b->config_write(b->context, aligned, value) != PLX_STATUS_OK) return fail(EIO);
      // A config write can change whether the line may assert, so the line is looked at as after a
      // BAR write.
      intx_look(m);
      return width;
    }
    if (b->config_read(b->context, aligned, &value) != PLX_STATUS_OK) return fail(EIO);
    // The backing answers in whole registers, so a narrow read shifts its bytes down: two bytes at
    // offset 2 of 0x905610B5 give 0x9056.
    value >>= 8 * (at & 3);
    std::memcpy(buffer, &value, count);
    return width;
  }
  // An absent BAR has size 0, so this bound refuses each access to it as well.
  if (index > VFIO_PCI_BAR5_REGION_INDEX || at + count > b->bar_size[index]) return fail(EINVAL);
  // Placed after the config branch, so config space stays reachable while the BARs fail.
  if (m.bar_error) return fail(m.bar_error);
  int bar = static_cast<int>(index);
  // A mappable BAR is plain memory: the access goes to the pages the library may have mapped, and
  // the backing's bar_read and bar_write are not called.
  if (m.ram[bar]) {
    auto *bytes = reinterpret_cast<volatile unsigned char *>(m.ram[bar]) + at;
    for (std::size_t i = 0; i < count; ++i)
      if (write)
        bytes[i] = static_cast<unsigned char *>(buffer)[i];
      else
        static_cast<unsigned char *>(buffer)[i] = bytes[i];
    return width;
  }
  std::uint32_t value = 0;
  if (write) {
    std::memcpy(&value, buffer, count);
    b->bar_write(b->context, bar, static_cast<std::uint32_t>(at), width, value);
    intx_look(m);
  } else {
    value = b->bar_read(b->context, bar, static_cast<std::uint32_t>(at), width);
    std::memcpy(buffer, &value, count);
  }
  return width;
}

// ---- the table ------------------------------------------------------------------------

int model_open(const char *path, int) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  std::string p(path);
  if (p == "/dev/vfio/vfio") {
    if (!container_present) return fail(ENOENT);
    int fd = new_fd(kind::container, 0);
    containers[fd] = {0, false};
    return fd;
  }
  const std::string groups = "/dev/vfio/";
  if (p.compare(0, groups.size(), groups) == 0) {
    std::string name = p.substr(groups.size());
    bool named_noiommu = name.compare(0, 8, "noiommu-") == 0;
    // Drops the eight characters of the prefix, so noiommu-7 leaves 7. An empty name or anything
    // after the digits is ENOENT.
    if (named_noiommu) name = name.substr(8);
    char *end;
    long group = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end) return fail(ENOENT);
    return open_group(static_cast<int>(group), named_noiommu);
  }
  return open_sysfs(p);
}

int model_close(int fd) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  fake_fd *f = find_fd(fd);
  if (!f) {
    if (!eventfds.erase(fd)) return fail(EBADF);
    return ::close(fd);
  }
  if (f->what == kind::group) {
    groups_open.erase(f->index);
    // Closing a group also takes it out of its container, so the caller need not send
    // UNSET_CONTAINER first.
    auto at = group_container.find(f->index);
    if (at != group_container.end()) {
      --containers[at->second].groups;
      group_container.erase(at);
    }
  } else if (f->what == kind::container) {
    containers.erase(fd);
  } else if (f->what == kind::device) {
    model_dev &m = devices[f->index];
    // The interrupt and the removal request belong to the open device, so they end with its last
    // descriptor, not with the first one closed.
    if (--m.opened == 0) {
      intx_stop(m);
      m.request_fd = -1;
    }
  }
  // Last, because f points into this map.
  fds.erase(fd);
  return 0;
}

int model_ioctl(int fd, unsigned long request, void *argument) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  fake_fd *f = find_fd(fd);
  if (!f) return fail(EBADF);
  switch (f->what) {
  case kind::container:
    return container_ioctl(fd, request, argument);
  case kind::group:
    return group_ioctl(f->index, request, argument);
  case kind::device:
    return device_ioctl(f->index, request, argument);
  case kind::file:
    break;
  }
  return fail(ENOTTY);
}

void *model_mmap(void *address, std::size_t length, int protection, int flags, int fd,
                 off_t offset) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (fd < 0) {
    // Memory put over a device mapping ends that mapping.
    if (flags & MAP_FIXED) {
      // Mappings are known by their exact start address, so the new memory must begin where the
      // device mapping began for the model to count it as ended.
      maps.erase(address);
      map_device.erase(address);
      dontfork.erase(address);
    }
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  fake_fd *f = find_fd(fd);
  if (!f || f->what != kind::device) {
    errno = EBADF;
    return MAP_FAILED;
  }
  model_dev &m = devices[f->index];
  std::uint64_t index = static_cast<std::uint64_t>(offset) >> REGION_SHIFT;
  // A mapping must start at the beginning of a BAR that has memory behind it: offset 2 << 40 can
  // map BAR 2, and the same plus 4096 is EINVAL.
  if (index > VFIO_PCI_BAR5_REGION_INDEX || !m.ram[index] || (offset & REGION_MASK)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The region offset means nothing to the memfd, so the BAR's own file is mapped from 0.
  void *mapped = ::mmap(address, length, protection, MAP_SHARED, m.memfd[index], 0);
  if (mapped != MAP_FAILED) {
    maps[mapped] = length;
    map_device[mapped] = f->index;
  }
  return mapped;
}

int model_munmap(void *address, std::size_t length) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  maps.erase(address);
  map_device.erase(address);
  dontfork.erase(address);
  return ::munmap(address, length);
}

int model_madvise(void *address, std::size_t length, int advice) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  // Noted for device mappings alone, by their start address; vfio_model_fork_exposed counts those
  // without the note. The real call is made in either case.
  if (advice == MADV_DONTFORK && maps.count(address)) dontfork.insert(address);
  return ::madvise(address, length, advice);
}

ssize_t model_pread(int fd, void *buffer, std::size_t count, off_t offset) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  fake_fd *f = find_fd(fd);
  if (!f || f->what != kind::device) return fail(EBADF);
  return region_access(f->index, buffer, count, offset, false);
}

ssize_t model_pwrite(int fd, const void *buffer, std::size_t count, off_t offset) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  fake_fd *f = find_fd(fd);
  if (!f || f->what != kind::device) return fail(EBADF);
  // The const can be cast away because region_access does not store into the buffer when it writes
  // to the device.
  return region_access(f->index, const_cast<void *>(buffer), count, offset, true);
}

ssize_t model_read(int fd, void *buffer, std::size_t count) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock);
    fake_fd *f = find_fd(fd);
    if (f) {
      if (f->what != kind::file) return fail(EINVAL);
      // A short read leaves the rest for the next: 0x10b5 and its newline, read 4 bytes at a time,
      // gives 0x10, then b5 with the newline, then 0.
      std::size_t n = std::min(count, f->content.size());
      std::memcpy(buffer, f->content.data(), n);
      f->content.erase(0, n);
      return static_cast<ssize_t>(n);
    }
  }
  return ::read(fd, buffer, count); // an eventfd: may block, so outside the lock
}

int model_eventfd(unsigned initial, int flags) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  // Never 0, 1 or 2, as the kernel's table promises.
  int fd = ::eventfd(initial, flags | EFD_CLOEXEC);
  if (fd >= 0 && fd <= 2) {
    // Takes the lowest free number from 3 up. If that fails, fd becomes -1 and is returned without
    // being recorded.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (fd >= 0) eventfds.insert(fd);
  return fd;
}

int model_eventfd_write(int fd, std::uint64_t value) {
  return ::eventfd_write(fd, value);
}

int model_poll(pollfd *set, nfds_t count, int timeout_ms) {
  // Runs without the lock, since it may block and the signal it waits for may come from a call
  // that needs the lock. Just real descriptors, the eventfds, can be polled.
  return ::poll(set, count, timeout_ms);
}

int model_dir_walk(const char *path, int (*each)(const char *, void *), void *context) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::recursive_mutex> hold(lock);
    std::string p(path);
    int group = -1;
    if (p == "/sys/bus/pci/drivers/vfio-pci") {
      if (!container_present) return fail(ENOENT);
      // The real directory holds these control files beside the devices, so the caller has to tell
      // addresses from other names.
      names = {"bind", "module", "new_id"};
      for (int i = 0; i < device_count; ++i)
        if (bound_to_vfio(devices[i])) names.push_back(devices[i].d.address);
      names.insert(names.end(), {"remove_id", "uevent", "unbind"});
    } else if (std::sscanf(path, "/sys/kernel/iommu_groups/%d/devices", &group) == 1) {
      for (int i = 0; i < device_count; ++i)
        if (devices[i].d.group == group) names.push_back(devices[i].d.address);
    } else {
      return fail(ENOENT);
    }
  }
  // The names were gathered under the lock and the callback runs outside it. A non-zero answer
  // ends the walk and becomes its result.
  for (const std::string &name : names)
    if (int stop = each(name.c_str(), context)) return stop;
  return 0;
}

ssize_t model_readlink(const char *path, char *buffer, std::size_t size) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  // An address such as 0000:02:00.0 is 12 characters, the most the scans below accept, so it fits
  // with its terminator.
  char address[16] = {};
  int group = -1;
  std::string target;
  if (std::sscanf(path, "/sys/bus/pci/devices/%12[0-9a-f:.]/iommu_group", address) == 1) {
    int dev = device_by_address(address);
    if (dev < 0 || devices[dev].d.group < 0) return fail(ENOENT);
    target = "../../../kernel/iommu_groups/" + std::to_string(devices[dev].d.group);
  } else if (std::sscanf(path, "/sys/kernel/iommu_groups/%d/devices/%12[0-9a-f:.]/driver", &group,
                         address) == 2) {
    int dev = device_by_address(address);
    if (dev < 0 || !*devices[dev].d.driver) return fail(ENOENT);
    target = std::string("../../../../bus/pci/drivers/") + devices[dev].d.driver;
  } else {
    return fail(ENOENT);
  }
  std::size_t n = std::min(size, target.size());
  // As with the real readlink, the result is cut to size and has no terminating zero; the caller
  // must go by the returned length.
  std::memcpy(buffer, target.data(), n);
  return static_cast<ssize_t>(n);
}

} // namespace

const vfio_sys_ops vfio_sys_model = {
    .open = model_open,
    .close = model_close,
    .ioctl = model_ioctl,
    .mmap = model_mmap,
    .munmap = model_munmap,
    .madvise = model_madvise,
    .pread = model_pread,
    .pwrite = model_pwrite,
    .read = model_read,
    .eventfd = model_eventfd,
    .eventfd_write = model_eventfd_write,
    .poll = model_poll,
    .dir_walk = model_dir_walk,
    .readlink = model_readlink,
};

// Forgets the devices and the settings but leaves the descriptors and mappings still held in their
// tables, so vfio_model_open_count goes on showing them.
void vfio_model_reset() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  for (int i = 0; i < device_count; ++i) {
    model_dev &m = devices[i];
    intx_stop(m); // the backing may be gone by now: only a live trigger reaches it
    for (int bar = 0; bar < 6; ++bar) {
      if (m.ram[bar]) ::munmap(const_cast<std::uint32_t *>(m.ram[bar]), m.ram_size[bar]);
      if (m.memfd[bar] >= 0) ::close(m.memfd[bar]);
    }
  }
  device_count = 0;
  container_present = true;
  noiommu = false;
  group_errors.clear();
  state.type1v2 = true;
  state.iommu_type = 0;
}

// Returns the index that the other vfio_model calls take, or -1 when the table is full or memory
// cannot be had. The count goes up at the very end, so a failed add does not show a half-made
// device.
int vfio_model_add(const vfio_model_device &device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (device_count == MAX_DEVICES) return -1;
  model_dev &m = devices[device_count];
  m.d = device;
  m.removed = false;
  m.intx_error = 0;
  m.bar_error = 0;
  m.unmask_count = 0;
  m.request_fd = -1;
  m.opened = 0;
  for (std::uint64_t &size : m.short_size)
    size = 0;
  m.mmap_refused = 0;
  m.fire_twice = m.fire_again = false;
  m.trigger_fd.store(-1);
  for (int bar = 0; bar < 6; ++bar) {
    m.memfd[bar] = -1;
    m.ram[bar] = nullptr;
    std::uint64_t size = device.backing ? device.backing->bar_size[bar] : 0;
    // Memory is made just for BARs whose mmap_bars bit is set and whose size is not 0; the others
    // are served by the backing's own routines.
    if (!((device.mmap_bars >> bar) & 1) || size == 0) continue;
    m.memfd[bar] = ::memfd_create("vfio-model-bar", MFD_CLOEXEC);
    if (m.memfd[bar] < 0 || ::ftruncate(m.memfd[bar], static_cast<off_t>(size)) != 0) return -1;
    void *ram = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m.memfd[bar], 0);
    if (ram == MAP_FAILED) return -1;
    m.ram[bar] = static_cast<volatile std::uint32_t *>(ram);
    m.ram_size[bar] = size;
  }
  return device_count++;
}

// False hides both the container node and the vfio-pci driver directory, as if the driver were not
// loaded.
void vfio_model_set_container(bool present) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  container_present = present;
}

void vfio_model_set_noiommu(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  noiommu = on;
}

void vfio_model_group_error(int group, int error) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  group_errors[group] = error;
}

void vfio_model_intx_error(int device, int error) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  devices[device].intx_error = error;
}

void vfio_model_remove(int device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  model_dev &m = devices[device];
  // The flag and the signal come under one lock, so a waiter woken by the request finds the device
  // gone at its next call.
  m.removed = true;
  if (m.request_fd >= 0) ::eventfd_write(m.request_fd, 1);
}

void vfio_model_bar_error(int device, int error) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  devices[device].bar_error = error;
}

// Counts what keeps a removal waiting: open device descriptors plus live mappings. One descriptor
// and one mapped BAR make 2; at 0 the removal can complete.
int vfio_model_device_held(int device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  int held = devices[device].opened;
  for (const auto &m : map_device)
    if (m.second == device) ++held;
  return held;
}

int vfio_model_fork_exposed() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  int exposed = 0;
  for (const auto &m : maps)
    if (!dontfork.count(m.first)) ++exposed;
  return exposed;
}

// Zero when the library has given everything back. A container, a group, a device, one eventfd and
// one mapped BAR make 5.
int vfio_model_open_count() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  return static_cast<int>(fds.size() + eventfds.size() + maps.size());
}

// Counts from vfio_model_add on and is not set back in between, so a test compares two readings.
int vfio_model_unmask_count(int device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  return devices[device].unmask_count;
}

// Null for a BAR that is not mappable. The pointer holds until vfio_model_reset unmaps the memory.
volatile std::uint32_t *vfio_model_ram(int device, int bar) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  return devices[device].ram[bar];
}

void vfio_model_set_type1v2(bool offered) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  state.type1v2 = offered;
}

// Zero until a SET_IOMMU succeeds after a reset; the value stays when the container is closed.
unsigned long vfio_model_iommu_type() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  return state.iommu_type;
}

void vfio_model_odd_short_region(int device, int bar, std::uint64_t size) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  devices[device].short_size[bar] = size;
}

void vfio_model_odd_mmap_refused(int device, int bar) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  devices[device].mmap_refused |= 1u << bar;
}

void vfio_model_odd_fire_twice(int device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  devices[device].fire_twice = true;
}

// Takes back the odd answers alone; a removal and the errors set for the interrupt or the BARs
// stay in force.
void vfio_model_odd_clear(int device) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  model_dev &m = devices[device];
  for (std::uint64_t &size : m.short_size)
    size = 0;
  m.mmap_refused = 0;
  m.fire_twice = m.fire_again = false;
}
