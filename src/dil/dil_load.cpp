// The library's load and unload: the banners, the walk over every PCI
// device the PLX driver reports, the command table's check, the information
// text, and the way back. What is OS work (timing, the log, the PLX driver
// and its device search) the OS layer does (os_init).
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "dil/dil.h"
#include "dil/dil_version.h"

namespace {

// The reports of the walk name the source that the log's readers know.
constexpr char SOURCE[] = "..\\os_init";

// Set as the last state change of a successful load, cleared at the end of
// the unload. It decides whether the unload writes its banners.
int loaded_flag = 0;

// Set in a child forked while the library was loaded; never cleared.
int inherited_flag = 0;

// Every device passes through a record and a table slot while it is looked
// at, so the boards kept take slots 0, 1, 2 ... in the driver's order.
int _enumerate() {
  // The device number is 16 bits wide: it can name no device beyond 0xFFFF.
  for (std::uint32_t number = 0; number <= 0xFFFFu; ++number) {
    plx_device_key key;
    int result = os_init_device_search(&key, static_cast<std::uint16_t>(number));
    if (result == PLX_STATUS_INVALID_OBJECT) return 0;
    if (result != 0) return result;

    device_rec *rec = nullptr;
    result = qor_dev_alloc(&rec);
    if (result < 0) return result; // a full table ends the walk; the boards kept stay
    std::memcpy(&rec->key, &key, sizeof key);

    result = qor_init_dev_create(rec);
    if (result == 1) {
      os_printf("Device loaded:  %s\n", rec->model);
      continue;
    }
    qor_dev_release(rec);
    os_dev_close(rec);
    qor_dev_free(&rec);
    if (result < 0) {
      char message[64];
      std::snprintf(message, sizeof message, "Failed to add device (index %u).",
                    static_cast<unsigned>(number));
      os_error_report(message, "qor_init_dev_create", result, 234, SOURCE);
    }
  }
  return 0;
}

// Records given up at unload while a notification thread may still use
// them: they stay allocated, and known here, for as long as the library is.
device_rec *kept_records[QUILLBEAM_MAX_BOARDS * 2];

void _unload_keep(device_rec *rec) {
  qor_dev_table_remove(rec);
  for (device_rec *&kept : kept_records) {
    if (!kept) {
      kept = rec;
      return;
    }
  }
  // No room left to note it: it is kept all the same.
}

// Under the loader's lock (Windows FreeLibrary) the library's code goes
// with the unload, so a thread left on a kept record must be out of it
// first. The driver's detach ends its waits: give each such thread this
// long after it to give its end signal, on its way out.
constexpr DWORD KEPT_THREAD_WAIT_MS = 2000;

void _unload_await_kept() {
  for (device_rec *rec : kept_records)
    if (rec) os_irq_notify_await_stopped(rec, KEPT_THREAD_WAIT_MS);
}

bool _unload_stop_notification(device_rec *rec);

// Where the unload's threads still run (POSIX: dlclose, or exit): the
// driver's detach has ended the waits of the threads that kept records were
// left to. Such a thread now ends, and its record goes: a library unmapped
// with a thread still in its code, or a record no one points to any more,
// would be a crash or a leak. The driver has let go of the device by now,
// its mappings with it: only the record's own objects are released.
void _unload_free_kept() {
  for (device_rec *&kept : kept_records) {
    device_rec *rec = kept;
    if (!rec || !_unload_stop_notification(rec)) continue;
    os_sem_destroy(&rec->sem);
    os_spinlock_destroy(&rec->spinlock);
    qor_dev_free(&rec);
    kept = nullptr;
  }
}

// A board still open at unload has its notification thread running on the
// record: stop it as the last close does before the record goes away.
// Returns false when a thread could not be shown to have ended; the record
// must then outlive it.
bool _unload_stop_notification(device_rec *rec) {
  if (rec->irq_active != 0 || rec->irq_users != 0)
    qor_irq_disable(rec, 0);
  else if (rec->notify_thread_stuck != 0)
    os_irq_notify_stop(rec); // left by an earlier stop: it may have ended since
  return rec->notify_thread_stuck == 0;
}

} // namespace

int dil_load() {
  // Already loaded: the boards are set up and open handles stay valid, so a
  // second load would only duplicate records. Nothing changes.
  if (loaded_flag != 0) return 0;

  qor_board_register();
  int result = os_init_start();
  if (result == 0) {
    os_printf("%s loading: version %s\n", DIL_TITLE, DIL_VERSION);
    const char *attach = plx_driver_note();
    if (*attach) os_printf("%s\n", attach);
    result = os_init_plx_version_check();
    if (result == 0) _enumerate(); // its failures are reported; what counts is the boards kept
  }

  if (device_table.count <= 0) {
    result = -QUILLBEAM_ENODEV;
    os_printf("No devices loaded.\n");
  } else if ((result = qor_ioctl_init()) != 0) {
    os_printf("IOCTL initialization failure.\n");
  } else if ((result = dil_info_build()) != 0) {
    os_printf("Failed information device initialization.\n");
  } else {
    loaded_flag = 1;
    os_printf("%s loaded:  version %s\n", DIL_TITLE, DIL_VERSION);
    os_log_dump_info(dil_info_text());
  }

  if (result != 0) {
    os_printf("%s load failure: version %s\n", DIL_TITLE, DIL_VERSION);
    dil_unload();
  }
  return result;
}

void dil_unload() {
  // Nothing here is the child's to release: the records' threads, locks,
  // device objects and mappings are the parent's, and waiting for the
  // parent's threads would wait for ever.
  if (inherited_flag != 0) return;
  if (loaded_flag != 0) os_printf("%s unloading: version %s\n", DIL_TITLE, DIL_VERSION);

  for (device_rec *&slot : device_table.slot) {
    device_rec *rec = slot;
    if (!rec) continue;
    if (!_unload_stop_notification(rec)) {
      // A thread that may still run uses the record's locks, regions and
      // PLX objects: leave all of it in place and only give up the slot.
      _unload_keep(rec);
      continue;
    }
    qor_dev_release(rec);
    os_dev_close(rec);
    qor_dev_free(&rec);
  }

  if (loaded_flag != 0) os_printf("%s unloaded:  version %s\n", DIL_TITLE, DIL_VERSION);
  loaded_flag = 0;
  os_init_stop();
  if (os_detach_mode() == OS_DETACH_LOADER_LOCK) _unload_await_kept();
  if (os_detach_mode() == OS_DETACH_NONE) _unload_free_kept();
}

void dil_fork_prepare() {
  os_fork_prepare();
  os_log_flush();
}

void dil_fork_parent() {
  os_fork_parent();
}

void dil_fork_child() {
  os_fork_child();
  if (loaded_flag != 0) inherited_flag = 1;
}

int dil_inherited() {
  return inherited_flag;
}

int dil_loaded() {
  return loaded_flag;
}
