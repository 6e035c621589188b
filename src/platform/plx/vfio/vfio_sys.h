// The vfio-pci port's way into the kernel. Every system call the port makes
// goes through one table, so that a test can put a model of the kernel's
// VFIO interface and of sysfs behind the port and drive it from the device
// side. Each member behaves as the system call of its name: -1 (MAP_FAILED
// for mmap) with errno set on failure. One thing is added: a descriptor that
// open or eventfd gives, or the device's from VFIO_GROUP_GET_DEVICE_FD, is
// never 0, 1 or 2, which the application's standard streams own even while
// closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/types.h>

struct vfio_sys_ops {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *argument);
  void *(*mmap)(void *address, std::size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void *address, std::size_t length);
  int (*madvise)(void *address, std::size_t length, int advice);
  ssize_t (*pread)(int fd, void *buffer, std::size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buffer, std::size_t count, off_t offset);
  ssize_t (*read)(int fd, void *buffer, std::size_t count);

  // The eventfd calls: create, signal (add `value`), and the poll that
  // sleeps on several of them with a time limit in milliseconds (-1: none).
  int (*eventfd)(unsigned initial, int flags);
  int (*eventfd_write)(int fd, std::uint64_t value);
  int (*poll)(pollfd *fds, nfds_t count, int timeout_ms);

  // The sysfs directory walk: `each` gets every entry of `path` but "." and
  // ".."; a non-zero return from it stops the walk and is returned. 0, or -1
  // with errno when the directory cannot be read. readlink as the call of
  // that name (no terminating zero).
  int (*dir_walk)(const char *path, int (*each)(const char *name, void *context), void *context);
  ssize_t (*readlink)(const char *path, char *buffer, std::size_t size);
};

// The running kernel.
extern const vfio_sys_ops vfio_sys_kernel;

// The table the port uses: the kernel's, unless a test put a model in its
// place before the library attached.
extern const vfio_sys_ops *vfio_sys;
