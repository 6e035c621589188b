// Runs inside the QEMU guest, against the kernel's real vfio-pci driver and
// QEMU's edu device (1234:11e8): the port's generic half, from finding the
// device to closing it. Built statically from the same port sources as the
// library. Prints one line per check and a last line "VFIO-GUEST: PASS" or
// "VFIO-GUEST: FAIL (n)". Every wait has a time limit.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <linux/vfio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plx/vfio/vfio_port.h"
#include "support/deadline.h"

namespace {

constexpr std::uint16_t EDU_VENDOR = 0x1234;
constexpr std::uint16_t EDU_DEVICE = 0x11e8;
constexpr std::uint32_t EDU_ID = 0x00;       // 0xRRrr00ed: version and 0xed
constexpr std::uint32_t EDU_LIVENESS = 0x04; // reads back the inverse of what was written
constexpr std::uint32_t EDU_IRQ_STATUS = 0x24;
constexpr std::uint32_t EDU_IRQ_RAISE = 0x60; // sets status bits: the level line asserts
constexpr std::uint32_t EDU_IRQ_ACK = 0x64;   // clears status bits
constexpr std::uint64_t EDU_BAR0_SIZE = 1u << 20;

int failures = 0;
char last_report[512];

void keep_report(const char *line) {
  std::snprintf(last_report, sizeof last_report, "%s", line);
  std::printf("  port says: %s\n", line);
}

void check(bool ok, const char *what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  std::fflush(stdout);
  if (!ok) ++failures;
}

const char *wake_name(vfio_wake w) {
  switch (w) {
  case vfio_wake::fired:
    return "fired";
  case vfio_wake::cancelled:
    return "cancelled";
  case vfio_wake::timeout:
    return "timeout";
  case vfio_wake::gone:
    return "gone";
  }
  return "?";
}

void check_wake(vfio_wake got, vfio_wake want, const char *what) {
  char line[160];
  std::snprintf(line, sizeof line, "%s (%s)", what, wake_name(got));
  check(got == want, line);
}

// In another process (this program again, as `uid`; 0 keeps root): opening
// the device there gives `want`, and the port's message names the group's
// node.
void check_other_process(const char *self, uid_t uid, PLX_STATUS want, const char *what) {
  pid_t child = fork();
  if (child == 0) {
    char uid_text[16], want_text[16];
    std::snprintf(uid_text, sizeof uid_text, "%u", static_cast<unsigned>(uid));
    std::snprintf(want_text, sizeof want_text, "%d", want);
    execl(self, self, "open-as", uid_text, want_text, static_cast<char *>(nullptr));
    _exit(3);
  }
  int wstatus = 0;
  qbtest::deadline d("the process opening the device in another process", std::chrono::seconds(30));
  bool ok = child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus) &&
            WEXITSTATUS(wstatus) == 0;
  check(ok, what);
}

int open_as(uid_t uid, PLX_STATUS want) {
  if (uid != 0 && setuid(uid) != 0) return 2;
  vfio_found found[VFIO_MAX_FOUND];
  char why[200] = "";
  if (vfio_find(EDU_VENDOR, found, VFIO_MAX_FOUND, why, sizeof why) != 1) return 4;
  auto *device = new vfio_device{};
  PLX_STATUS status = vfio_device_open(&found[0], device);
  bool named = std::strstr(last_report, "/dev/vfio/") != nullptr;
  std::printf("  other process: status %d\n", status);
  return status == want && named ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vfio_report_sink = keep_report;
  if (argc == 4 && std::strcmp(argv[1], "open-as") == 0)
    return open_as(static_cast<uid_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  check(vfio_container_present(), "the container node opens");

  vfio_found found[VFIO_MAX_FOUND];
  char why[200] = "";
  int plx = vfio_find(0x10B5, found, VFIO_MAX_FOUND, why, sizeof why);
  check(plx == 0, "no PLX device is bound to vfio-pci");
  int count = vfio_find(EDU_VENDOR, found, VFIO_MAX_FOUND, why, sizeof why);
  check(count == 1, "the edu device is found bound to vfio-pci");
  if (count != 1) {
    std::printf("VFIO-GUEST: FAIL (%d) %s\n", failures, why);
    return 1;
  }
  vfio_found edu = found[0];
  std::printf("  found %04x:%02x:%02x.%x %04x:%04x sub %04x:%04x rev %02x group %d\n", edu.domain,
              edu.bus, edu.slot, edu.function, edu.vendor_id, edu.device_id, edu.sub_vendor_id,
              edu.sub_device_id, edu.revision, edu.group);
  check(edu.device_id == EDU_DEVICE && edu.group >= 0, "its ids and IOMMU group come from sysfs");

  auto *device = new vfio_device{};
  PLX_STATUS status = vfio_device_open(&edu, device);
  check(status == PLX_STATUS_OK, "the device opens (type 1 IOMMU)");
  if (status != PLX_STATUS_OK) {
    std::printf("VFIO-GUEST: FAIL (%d)\n", failures);
    return 1;
  }
  check(device->regions[0].size == EDU_BAR0_SIZE, "region info: BAR 0 is 1 MiB");
  check(device->regions[0].flags & VFIO_REGION_INFO_FLAG_MMAP, "region info: BAR 0 can be mapped");
  check(device->regions[1].size == 0, "region info: BAR 1 is not implemented");
  check(device->regions[VFIO_CONFIG].size >= 256, "region info: configuration space");
  check(device->irq_count == 1, "the device has one INTx line");

  std::uint32_t ids = 0;
  check(vfio_config_read(device, 0, &ids, 4) == PLX_STATUS_OK &&
            ids == (std::uint32_t{EDU_DEVICE} << 16 | EDU_VENDOR),
        "configuration read of the ids");
  std::uint8_t pin = 0;
  check(vfio_config_read(device, 0x3D, &pin, 1) == PLX_STATUS_OK && pin == 1,
        "configuration read of the interrupt pin (INTA)");

  std::uint32_t id = vfio_region_read(device, 0, EDU_ID, 4);
  check((id & 0xFF) == 0xED, "BAR 0 read through the region's file offset");
  vfio_region_write(device, 0, EDU_LIVENESS, 4, 0x12345678);
  check(vfio_region_read(device, 0, EDU_LIVENESS, 4) == ~0x12345678u,
        "BAR 0 write and read back through the file offset");

  std::size_t length = 0;
  auto *bar0 = static_cast<volatile std::uint32_t *>(vfio_region_mmap(device, 0, &length));
  check(bar0 && length == EDU_BAR0_SIZE, "BAR 0 maps");
  if (bar0) {
    check(bar0[EDU_ID / 4] == id, "the mapping reads what the file offset reads");
    bar0[EDU_LIVENESS / 4] = 0xA5A5F00F;
    check(vfio_region_read(device, 0, EDU_LIVENESS, 4) == ~0xA5A5F00Fu,
          "a write through the mapping reaches the device");
  }

  // The interrupt: a level line, masked by the kernel at each assertion.
  check(vfio_irq_enable(device) == PLX_STATUS_OK, "INTx with an eventfd trigger");
  check_wake(vfio_irq_wait(device, 200), vfio_wake::timeout, "no interrupt before one is raised");
  vfio_region_write(device, 0, EDU_IRQ_RAISE, 4, 1);
  check_wake(vfio_irq_wait(device, 5000), vfio_wake::fired, "a raised interrupt wakes the wait");
  check(vfio_region_read(device, 0, EDU_IRQ_STATUS, 4) == 1, "the device's status shows it");
  check_wake(vfio_irq_wait(device, 300), vfio_wake::timeout,
             "the line stays masked until unmasked, though still asserted");
  check(vfio_irq_unmask(device) == PLX_STATUS_OK, "unmask");
  check_wake(vfio_irq_wait(device, 5000), vfio_wake::fired,
             "a line still asserted at unmask fires again");
  vfio_region_write(device, 0, EDU_IRQ_ACK, 4, 1);
  check(vfio_irq_unmask(device) == PLX_STATUS_OK, "unmask after the acknowledge");
  check_wake(vfio_irq_wait(device, 300), vfio_wake::timeout, "an acknowledged line stays quiet");

  // A wake from another thread ends a long wait early.
  auto start = std::chrono::steady_clock::now();
  std::thread waker([device] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vfio_irq_wake(device);
  });
  vfio_wake woken = vfio_irq_wait(device, 10000);
  qbtest::within("the thread waking the wait to end", std::chrono::seconds(10),
                 [&] { waker.join(); });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  check_wake(woken, vfio_wake::cancelled, "cancel ends a wait");
  check(took < 5000, "the cancelled wait did not run to its limit");

  // The kernel refuses a second holder of the group, and a user without
  // access to its node; the port says which file and what to do.
  check_other_process(argv[0], 0, PLX_STATUS_IN_USE, "a second process gets \"in use\"");
  vfio_device_close(device);
  check_other_process(argv[0], 65534, PLX_STATUS_INVALID_ACCESS,
                      "a user without access to the node gets \"permission denied\"");

  if (bar0) vfio_region_munmap(const_cast<std::uint32_t *>(bar0), length);
  delete device;

  // Close gave everything back: the device opens again, in this process.
  auto *again = new vfio_device{};
  check(vfio_device_open(&edu, again) == PLX_STATUS_OK, "after close the device opens again");
  check(vfio_irq_enable(again) == PLX_STATUS_OK, "and its interrupt can be set up again");
  vfio_device_close(again);
  delete again;

  if (failures == 0)
    std::printf("VFIO-GUEST: PASS\n");
  else
    std::printf("VFIO-GUEST: FAIL (%d)\n", failures);
  return failures == 0 ? 0 : 1;
}
