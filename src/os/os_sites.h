// Every line the library writes to its log after the header, one row each:
// the framed reports with their message, function, site number and source
// name, and the plain lines. Readers of the log compare these texts (typos
// included) from one machine to the next: a text, number or name changes
// here or nowhere. docs/log.md describes every row; the docs suite checks
// that it does.
//
// A row is written through os_report / os_line (os_report.h), which format
// its message with the caller's values, checked against the message's
// conversions when the caller is compiled.
#pragma once

#include <cstddef>
#include <cstdint>

// How a row is written.
enum class os_form : std::uint8_t {
  line,  // a plain line: the message and a line end
  error, // the framed report with a decimal error code (os_error_report)
  plx,   // the framed report with a PLX status (os_error_report_plx)
  win,   // the framed report with a Windows error code (os_error_report_win)
  // Written past the log's own semaphore, for a failure of the semaphores
  // themselves: a plain line, and the Windows frame without a source line.
  line_direct,
  win_direct,
};

struct os_site_row {
  os_form form;
  const char *message;  // a format: the caller's values fill it
  const char *function; // or none
  int line;             // the site number after "Source: line" (0: a plain line)
  const char *source;   // the source name, cut after its backslash when printed
  bool once;            // reported once per process: a step that every call repeats
  bool diag;            // a diagnostic line: only with QUILLBEAM_DIL_LOG_DIAG
  const char *then;     // a further line after a report-once frame, or none
};

// The rows, in the order of OS_SITES below.
enum class os_site : int {
  // load and unload
  load_loading,
  load_loaded,
  load_failure,
  load_unloading,
  load_unloaded,
  load_device_loaded,
  load_no_devices,
  load_ioctl_failure,
  load_info_failure,
  load_plx_driver,
  load_driver_line,
  load_walk_stopped,
  init_version_retrieval,
  init_version_mismatch,
  init_no_driver,
  init_enumeration_error,
  init_add_failure,
  info_overflow,
  // the device record, its table and the command table
  dev_endian_unsupported,
  dev_bar_access_error,
  dev_name_disagree,
  dev_name_from_main,
  dev_base_name_from_xxx,
  dev_model_disagree,
  dev_model_name_from_main,
  dev_model_from_main,
  table_too_many,
  ioctl_not_implemented,
  ioctl_out_of_order,
  reg_definition_bits,
  reg_default_encoding,
  reg_region_inaccessible,
  reg_beyond_region,
  reg_size_alignment,
  // the OS layer
  open_failure,
  close_failure,
  bar_io_not_memory,
  bar_io_in_use,
  bar_io_unsupported,
  bar_phys_zero,
  bar_size_zero,
  bar_map_failure,
  bar_map_null,
  bar_access_failure,
  bar_unmap_failure,
  pci_read_failure,
  irq_enable,
  irq_disable_all,
  irq_local_disable,
  irq_local_enable,
  irq_notify_register,
  irq_notify_cancel,
  irq_notify_wait,
  irq_notify_status,
  irq_thread_not_ended,
  irq_device_removed,
  sem_create_null,
  sem_create,
  sem_qty_create_null,
  sem_qty_create,
  sem_lock,
  spinlock_create,
  spinlock_destroy,
  spinlock_wait_timeout,
  spinlock_wait_failure,
  spinlock_wait_other,
  spinlock_unlock,
  event_create,
  event_resume,
  event_wait,
  mem_alloc,
  thread_null_argument,
  thread_malloc,
  thread_begin,
  thread_start_slow,
  thread_terminate,
  boost_period_begin,
  boost_thread_read,
  boost_thread_raise,
  boost_class_read,
  boost_class_raise,
  boost_class_restore,
  boost_thread_restore,
  boost_period_end,
  // the log itself
  log_lock_failure,
  log_format_failure,
  log_repeated,
  count
};

namespace os_sites_detail {

constexpr os_site_row line(const char *message, const char *source) {
  return {os_form::line, message, nullptr, 0, source, false, false, nullptr};
}
constexpr os_site_row diag(const char *message, const char *source) {
  return {os_form::line, message, nullptr, 0, source, false, true, nullptr};
}
constexpr os_site_row report(os_form form, const char *message, const char *function, int line,
                             const char *source) {
  return {form, message, function, line, source, false, false, nullptr};
}
constexpr os_site_row once(const char *message, const char *function, int line, const char *then) {
  return {os_form::win, message, function, line, "..\\os_thread", true, false, then};
}

constexpr os_form E = os_form::error;
constexpr os_form P = os_form::plx;
constexpr os_form W = os_form::win;

} // namespace os_sites_detail

// clang-format off
inline constexpr os_site_row OS_SITES[] = {
    // load and unload
    os_sites_detail::line("%s loading: version %s", "..\\dil_load"),
    os_sites_detail::line("%s loaded:  version %s", "..\\dil_load"),
    os_sites_detail::line("%s load failure: version %s", "..\\dil_load"),
    os_sites_detail::line("%s unloading: version %s", "..\\dil_load"),
    os_sites_detail::line("%s unloaded:  version %s", "..\\dil_load"),
    os_sites_detail::line("Device loaded:  %s", "..\\dil_load"),
    os_sites_detail::line("No devices loaded.", "..\\dil_load"),
    os_sites_detail::line("IOCTL initialization failure.", "..\\dil_load"),
    os_sites_detail::line("Failed information device initialization.", "..\\dil_load"),
    os_sites_detail::diag("PLX driver: %s", "..\\dil_load"),
    os_sites_detail::line("%s", "..\\os_init"),
    os_sites_detail::line("Device enumeration stopped at index %d: the last %d devices failed alike.", "..\\dil_load"),
    os_sites_detail::report(os_sites_detail::P, "Version retrieval failure.", "PlxPci_ApiVersion", 36, "..\\os_init"),
    os_sites_detail::report(os_sites_detail::P, "PLX version mismatch (expected 7.2.5, got %d.%d.%d).", "PlxPci_ApiVersion", 51, "..\\os_init"),
    os_sites_detail::report(os_sites_detail::P, "Device driver not loaded!", "PlxPci_DeviceFind", 93, "..\\os_init"),
    os_sites_detail::report(os_sites_detail::P, "Device enumeration error (index %d).", "PlxPci_DeviceFind", 104, "..\\os_init"),
    os_sites_detail::report(os_sites_detail::E, "Failed to add device (index %d).", "qor_init_dev_create", 234, "..\\os_init"),
    os_sites_detail::line("Information device buffer overflow. At least %d bytes are needed.", "..\\dil_info"),
    // the device record, its table and the command table
    os_sites_detail::line("33. qor_endian_init: PLX device not supported: 0x%04lX)", "..\\qor_dev"),
    os_sites_detail::line("%s: BAR%d access error.", "..\\qor_dev"),
    os_sites_detail::line("%s: DEV_NAME and XXX_BASE_NAME do not agree.", "..\\qor_dev"),
    os_sites_detail::line("%s: DEV_NAME is '%s' from main.", "..\\qor_dev"),
    os_sites_detail::line("%s: XXX_BASE_NAME is '%s' from xxx.", "..\\qor_dev"),
    os_sites_detail::line("%s: DEV_NAME and DEV_MODEL do not agree.", "..\\qor_dev"),
    os_sites_detail::line("%s: DEV_NAME is '%s' from main.", "..\\qor_dev"),
    os_sites_detail::line("%s: DEV_MODEL is '%s' from main.", "..\\qor_dev"),
    os_sites_detail::line("%s: Too many devices were found.", "..\\qor_table"),
    os_sites_detail::line("%s: qor_ioctl_init: item #%d not implemented.", "..\\qor_ioctl"),
    os_sites_detail::line("%s: qor_ioctl_init: IOCTL list #%d is out of order.", "..\\qor_ioctl"),
    os_sites_detail::line("121. _reg_validate: invalid register definition bits are set: 0x%lX", "..\\qor_reg"),
    os_sites_detail::line("132. _reg_validate: default encoding bits are invalid: 0x%lX", "..\\qor_reg"),
    os_sites_detail::line("142. _reg_validate: Region not accessible: 0x%lX", "..\\qor_reg"),
    os_sites_detail::line("153. _reg_validate: register definition extends beyond end of region: 0x%lX", "..\\qor_reg"),
    os_sites_detail::line("175. _reg_validate: register definition size and alignment are invalid: 0x%lX", "..\\qor_reg"),
    // the OS layer
    os_sites_detail::report(os_sites_detail::P, "Pre-open failure on index %d.", "PlxPci_DeviceOpen", 28, "..\\os_open"),
    os_sites_detail::report(os_sites_detail::P, "Post-close failure on device %d.", "PlxPci_DeviceClose", 32, "..\\os_close"),
    os_sites_detail::line("22. _bar_io_acquire: BAR%d is I/O mapped, but should be memory mapped.", "..\\os_bar"),
    os_sites_detail::line("34. _bar_io_acquire: BAR%d is mapped into I/O space, and is being used.", "..\\os_bar"),
    os_sites_detail::line("37. _bar_io_acquire: Access to I/O space is not supported by the driver!", "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::E, "78. _bar_mem_acquire(): BAR%d physical address is zero.", nullptr, 80, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::E, "88. _bar_mem_acquire(): BAR%d size is zero.", nullptr, 90, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::P, "100. _bar_mem_acquire(): BAR%d mapping failure.", "PlxPci_PciBarMap", 107, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::P, "117. _bar_mem_acquire(): BAR%d mapping returned a NULL pointer.", "PlxPci_PciBarMap", 124, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::P, "BAR%d access failure.", "PlxPci_PciBarProperties", 168, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::P, "BAR%d unmapping failure.", "PlxPci_PciBarUnmap", 230, "..\\os_bar"),
    os_sites_detail::report(os_sites_detail::P, "PCI register read failure at offset 0x%X.", "PlxPci_PciRegisterRead", 266, "..\\os_reg"),
    os_sites_detail::report(os_sites_detail::P, "Interrupt enable failure on device %d.", "PlxPci_InterruptEnable", 51, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Interrupt disable failure on device %d.", "PlxPci_InterruptDisable", 437, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Local interrupt disable failure on device %d.", "PlxPci_InterruptDisable", 360, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Local interrupt enable failure on device %d.", "PlxPci_InterruptEnable", 400, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Interrupt notification request failure on device %d.", "PlxPci_NotificationRegisterFor", 208, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Interrupt notification calcel failure on index %d.", "PlxPci_NotificationCancel", 290, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Notification wait failure on device %d.", "PlxPci_NotificationWait", 107, "..\\os_irq"),
    os_sites_detail::report(os_sites_detail::P, "Notification status failure on device %d.", "PlxPci_NotificationStatus", 133, "..\\os_irq"),
    os_sites_detail::line("%s: Notification thread of device %d did not end.", "..\\os_irq"),
    os_sites_detail::line("%s: Device %d was removed.", "..\\os_irq"),
    os_sites_detail::line("Semaphore creation failure.", "..\\os_sem"),
    os_sites_detail::report(os_sites_detail::W, "Semaphore creation failure.", "CreateSemaphore", 72, "..\\os_sem"),
    os_sites_detail::line("Semaphore qty creation failure.", "..\\os_sem"),
    os_sites_detail::report(os_sites_detail::W, "Semaphore qty creation failure.", "CreateSemaphore", 34, "..\\os_sem"),
    os_sites_detail::report(os_form::win_direct, "Semaphore lock failure.", "WaitForSingleObject", 0, "..\\os_sem"),
    os_sites_detail::report(os_sites_detail::W, "Mutex creation failure.", "CreateMutex", 52, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Mutex destruction failure.", "CloseHandle", 99, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Unexpected mutex wait timeout.", "WaitForSingleObject", 161, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Mutex wait failure.", "WaitForSingleObject", 171, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Unexpected mutex wait return value.", "WaitForSingleObject", 146, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Mutex unlock failure.", "ReleaseMutex", 216, "..\\os_spinlock"),
    os_sites_detail::report(os_sites_detail::W, "Event creation failure.", "CreateEvent", 24, "..\\os_event"),
    os_sites_detail::report(os_sites_detail::W, "Event resume error.", "SetEvent", 56, "..\\os_event"),
    os_sites_detail::report(os_sites_detail::W, "Event wait error.  Expected 0x%lX. Received 0x%lX.", "WaitForSingleObject", 90, "..\\os_event"),
    os_sites_detail::report(os_sites_detail::E, "Memory allocation error (%ld bytes).", "os_mem_data_alloc", 48, "..\\os_mem"),
    os_sites_detail::line("os_thread_create(): Function received NULL argument(s).", "..\\os_thread"),
    os_sites_detail::line("os_thread_create(): malloc(%ld) returned NULL (errno = %d).", "..\\os_thread"),
    os_sites_detail::line("os_thread_create(): _beginthreadex() returned NULL (errno = %d).", "..\\os_thread"),
    os_sites_detail::line("os_thread_create(): Thread took too long to start.", "..\\os_thread"),
    os_sites_detail::line("os_thread_create(): TerminateThread() failed with code 0x%lX.", "..\\os_thread"),
    os_sites_detail::once("Failure setting time slice to 1ms.", "timeBeginPeriod", 212, nullptr),
    os_sites_detail::once("Failure reading thread's priority.", "GetThreadPriority", 185, "Current priority will not be restored."),
    os_sites_detail::once("Failure adjusting thread's priority to Time Critical.", "SetThreadPriority", 127, "Driver performance may be degraded."),
    os_sites_detail::once("Failure getting thread's priority class.", "GetPriorityClass", 98, "Thread's starting priority class will not be restored."),
    os_sites_detail::once("Failure adjusting thread's priority class to High.", "SetPriorityClass", 40, "Driver performance may be degraded."),
    os_sites_detail::once("Failure restoring process priority class.", "SetPriorityClass", 69, "System performance may be affected."),
    os_sites_detail::once("Failure restoring thread's priority.", "SetThreadPriority", 156, "System performance may be affected."),
    os_sites_detail::once("Failure restoring time slice from 1ms.", "timeEndPeriod", 240, nullptr),
    // the log itself
    os_sites_detail::report(os_form::line_direct, "437. os_printf: os_sem_lock() failure: error code %d", nullptr, 0, "..\\os_log"),
    os_sites_detail::line("os_printf failure", "..\\os_log"),
    os_sites_detail::line("%.*s repeated %d times.", "..\\os_log"),
};
// clang-format on
static_assert(sizeof OS_SITES / sizeof OS_SITES[0] == static_cast<std::size_t>(os_site::count));

constexpr const os_site_row &os_site_of(os_site site) {
  return OS_SITES[static_cast<int>(site)];
}

// The line every report-once frame ends with.
inline constexpr char OS_ONCE_LINE[] = "This error is reported only once per application.";
