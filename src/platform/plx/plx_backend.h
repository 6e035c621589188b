// The PLX driver stand-in's backends: one table of operations per way of
// reaching PCI devices.
//
// plx_api.cpp owns the fifteen PlxPci_ entry points (plx_operations.h lists
// them, and the members below come from that list). Each entry point counts
// the call, applies a fault plan if one is armed for it (an injected failure
// returns its status without calling the backend), and then calls the member
// of the backend chosen by plx_driver_attach(). A member left null answers
// PLX_STATUS_UNSUPPORTED (PlxPci_PciRegisterRead also gives 0xFFFFFFFF).
//
// The core holds no lock while it calls an operation member: the backend
// plays the kernel driver and guards its own state. Members are called from
// any thread of the library (the load's thread, application threads running
// commands, the boards' notification threads) and must be safe to call at
// the same time, except attach and detach, which the core serialises.
//
// Backend state is the backend's own. The library reaches it only through
// these members and the opaque private areas of plx_device_object and
// plx_notify_object, which a backend may fill as it likes while the object
// is open or registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "platform/plx/plx.h"

// clang-format off
struct plx_backend {
  // The name QUILLBEAM_PLX chooses the backend by ("sim" in "sim:LIST").
  const char *name;

  // The settings used when QUILLBEAM_PLX holds the bare name (no colon).
  const char *default_settings;

  // Optional. Called by plx_driver_attach() before it reads QUILLBEAM_PLX,
  // with the attach lock held. True when the backend was configured inside
  // this process and must be used whatever the environment says; attach is
  // then called with null settings.
  bool (*preset)();

  // Called by plx_driver_attach(), attach lock held, before any operation
  // member reaches this backend. `settings` is the text after "name:" in
  // QUILLBEAM_PLX (possibly empty), default_settings for the bare name, or
  // null when preset() said yes (keep the configured state as it is).
  // Returns 0 when the driver is ready, and may then write what it attached
  // to (one line, no newline) into `why`; otherwise writes a one-line reason
  // into `why` and the core falls back to having no driver.
  int (*attach)(const char *settings, char *why, std::size_t why_size);

  // Optional. Called by plx_driver_detach(), attach lock held, after the
  // library's unload: the process lets go of the driver. A backend closes
  // what the process left open (device objects, mappings, registrations,
  // waking any waiter) and returns only when no call into it can still be
  // blocked on that state.
  void (*detach)();

  // The operation members, one per PlxPci_ operation, in the order and
  // with the parameters of plx_operations.h:
  //
  // api_version (PlxPci_ApiVersion): the SDK library's version. 512 and
  //   the three parts.
  // device_find (PlxPci_DeviceFind): the device_number-th device (from 0)
  //   matching the key; every key field that is not all ones must match.
  //   512 fills the key (bus, slot, function at bytes 5-7, ids, tag); 517
  //   when there is no such match; 516 when there is no driver.
  // device_open (PlxPci_DeviceOpen): opens the device the key's bus, slot
  //   and function name. 512 fills the object (tag non-zero); the object
  //   stays valid until device_close.
  // device_close (PlxPci_DeviceClose): 512 and the object's tag cleared.
  //   What the object still had mapped or registered is released with it.
  // bar_properties (PlxPci_PciBarProperties): BAR 0-5. 512 with size 0 for
  //   a BAR the device does not implement.
  // bar_map (PlxPci_PciBarMap): maps a memory BAR with a size into the
  //   process; 512 and a non-null address. An I/O or absent BAR fails. Each
  //   call gives a mapping of its own.
  // bar_unmap (PlxPci_PciBarUnmap): 512 when `address` is the start of a
  //   current mapping of the object's device; a failure status otherwise.
  // pci_read (PlxPci_PciRegisterRead): 32-bit configuration read at an
  //   aligned offset 0..252. Returns the value and stores 512; on failure
  //   stores the status and returns 0xFFFFFFFF. `status` may be null.
  // pci_write (PlxPci_PciRegisterWrite): 32-bit configuration write; the
  //   read-only parts of the register keep their value.
  // interrupt_enable, interrupt_disable (PlxPci_InterruptEnable,
  //   PlxPci_InterruptDisable): set or clear the bridge's enabled sources
  //   named in the record's flag byte. An enable may deliver at once a
  //   source that is already active.
  // notify_register (PlxPci_NotificationRegisterFor): records a
  //   registration for the sources in the record's flag byte and fills the
  //   notification object (tag non-zero) until it is cancelled or the
  //   device is closed.
  // notify_wait (PlxPci_NotificationWait): blocks, holding no lock of the
  //   caller, until the registration has events pending (512), it is
  //   cancelled (a failure status, PLX_STATUS_CANCELED) or the time-out in
  //   milliseconds passes (PLX_STATUS_TIMEOUT; 0xFFFFFFFF and above wait
  //   without limit).
  // notify_status (PlxPci_NotificationStatus): 512; the pending events in
  //   the flag byte of `fired` (the rest zero), and the registration's
  //   pending events cleared.
  // notify_cancel (PlxPci_NotificationCancel): removes the registration and
  //   wakes its waiters with a failure; later waits, status reads and
  //   cancels on the object fail.
  // (A member's declarator and its parameter list cannot be parenthesised.)
  // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PLX_BACKEND_MEMBER(result, name, member, parameters, arguments) result(*member) parameters;
  PLX_OPERATIONS(PLX_BACKEND_MEMBER)
#undef PLX_BACKEND_MEMBER
};
// clang-format on

// How an operation answers a failure without reaching a backend (a fault
// plan, a member left null, no driver): with the status, or, for the
// configuration read, with all ones and the status stored through its last
// argument when that is not null.
constexpr std::uint32_t PLX_READ_FAILED = 0xFFFFFFFF;
template <typename R, typename... A> R plx_failure(PLX_STATUS status, A... args) {
  if constexpr (std::is_same_v<R, PLX_STATUS>) {
    ((void)args, ...);
    return status;
  } else {
    static_assert(std::is_same_v<R, std::uint32_t> && sizeof...(A) > 0);
    PLX_STATUS *const stored = std::get<sizeof...(A) - 1>(std::tuple<A...>(args...));
    if (stored) *stored = status;
    return PLX_READ_FAILED;
  }
}

// The backends that are built in.
extern const plx_backend plx_backend_none; // no PLX driver on this machine
extern const plx_backend plx_backend_sim;  // the simulated PCI bus (sim/)
extern const plx_backend plx_backend_sdk;  // the PLX SDK's own API library
extern const plx_backend plx_backend_vfio; // Linux: boards bound to vfio-pci (vfio/)

// The backends QUILLBEAM_PLX can name: one list per platform
// (plx_backends_posix.cpp, plx_backends_win32.cpp). With QUILLBEAM_PLX
// unset or empty, plx_driver_attach() calls each `detect` in the list's
// order, attach lock held: true when this machine has the driver the
// backend stands for, which is then attached with default_settings. Either
// way a detect may write a few words for the log's "PLX driver:" line into
// `why` (why the driver is not used, say); an empty `why` says nothing.
struct plx_named_backend {
  const plx_backend *backend;
  bool (*detect)(char *why, std::size_t why_size); // null: only when named
};
extern const plx_named_backend plx_named_backends[];
extern const int plx_named_backend_count;
// How the list's names are given, for the message about an unknown one.
extern const char *const plx_named_hint;

// The vfio backend's detect (vfio/).
bool plx_vfio_detect(char *why, std::size_t why_size);

// A process-wide lock of the PLX layer, taken by the forking thread before
// a fork and given back in the parent and in the child: try_lock takes it
// or returns false at once. renew, in the child only, makes anew the locks
// of the records that one guards (a device's own lock, which a thread of
// the parent may have held). The platform's list names every such lock of
// the backends and of the driver core (none where there is no fork), in
// the order they are taken, after the attach lock and before the fault
// plans' and the reports' locks.
struct plx_fork_lock {
  bool (*try_lock)();
  void (*unlock)();
  void (*renew)(); // or null
};
extern const plx_fork_lock plx_fork_locks[];
extern const int plx_fork_lock_count;
bool sim_fork_try_lock(); // the simulated bus's mapping arena; its devices
void sim_fork_unlock();
void sim_fork_renew();
bool plx9056_fork_try_lock(); // the driver core's device table; its records
void plx9056_fork_unlock();
void plx9056_fork_renew();
bool sdk_fork_try_lock(); // the SDK binding's device table; its devices
void sdk_fork_unlock();
void sdk_fork_renew();
bool vfio_fork_try_lock(); // the vfio port's groups and mapping windows
void vfio_fork_unlock();

// One line (no newline) that a backend has for the user: what it could not
// do and what to do about it. It goes to the sink set by plx_report_to()
// (plx.h); lines written while none is set (those of the attach, before the
// log starts) are kept, as many as fit in 2 KiB, and given to the next sink
// set; a line that does not fit goes to standard error.
void plx_report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "NAME: REASON" into `out`. Where both do not fit, the name (a path,
// perhaps a long one) is cut in its middle, "...", so that the reason stays
// whole; only a reason too long by itself is cut, at its end.
void plx_name_with_reason(char *out, std::size_t size, const char *name, const char *reason);

// ---- what the core offers the backends and the simulator's controls -------

// Runs `change(context)` with the attach lock held if no driver is attached
// and returns its result; returns -16 (busy) without running it otherwise.
int plx_while_detached(int (*change)(void *context), void *context);

// Call counts of the PlxPci_ operations, by name ("PlxPci_DeviceOpen");
// -22 for an unknown name. plx_calls_reset() zeroes them all.
int plx_call_count(const char *operation);
void plx_calls_reset();

// Fault plans: calls nth .. nth + count - 1 from now (nth 1 = the next call,
// count -1 = every later call) of the named operation return `status`
// (513..539) without reaching the backend; status 512 clears the plan.
// 0, or -22 for an unknown name or a bad argument. plx_faults_reset() drops
// every plan.
int plx_fault_plan(const char *operation, int nth, int count, PLX_STATUS status);
void plx_faults_reset();
