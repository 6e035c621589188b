// The vfio-pci port's system calls on the running kernel: each member is the
// call of its name, with one thing added: a descriptor the port keeps is
// never 0, 1 or 2. An application started with one of those closed would
// otherwise have its own output written into a VFIO device or an eventfd.
#include "platform/plx/vfio/vfio_sys.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int LOWEST_OWN_DESCRIPTOR = 3;

int above_2(int fd) {
  if (fd < 0 || fd >= LOWEST_OWN_DESCRIPTOR) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, LOWEST_OWN_DESCRIPTOR);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int sys_open(const char *path, int flags) {
  return above_2(::open(path, flags | O_CLOEXEC));
}

int sys_ioctl(int fd, unsigned long request, void *argument) {
  const int result = ::ioctl(fd, request, argument);
  // The one request that hands out a descriptor: the device's.
  return request == VFIO_GROUP_GET_DEVICE_FD ? above_2(result) : result;
}

int sys_eventfd(unsigned initial, int flags) {
  return above_2(::eventfd(initial, flags | EFD_CLOEXEC));
}

int sys_eventfd_write(int fd, std::uint64_t value) {
  return ::eventfd_write(fd, value);
}

// The callback's last result becomes the return value, so an empty directory gives 0.
int sys_dir_walk(const char *path, int (*each)(const char *name, void *context), void *context) {
  DIR *dir = ::opendir(path);
  if (!dir) return -1;
  int result = 0;
  while (const dirent *entry = ::readdir(dir)) {
    const char *name = entry->d_name;
    // Skips exactly "." and ".."; other names that start with a dot still reach the callback.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if ((result = each(name, context)) != 0) break;
  }
  // closedir may change errno, and the caller may want the value the callback left.
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return result;
}

} // namespace

const vfio_sys_ops vfio_sys_kernel = {
    .open = sys_open,
    .close = ::close,
    .ioctl = sys_ioctl,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .read = ::read,
    .eventfd = sys_eventfd,
    .eventfd_write = sys_eventfd_write,
    .poll = ::poll,
    .dir_walk = sys_dir_walk,
    .readlink = ::readlink,
};

// Callers read this pointer at each call, so replacing it redirects the whole port.
const vfio_sys_ops *vfio_sys = &vfio_sys_kernel;
