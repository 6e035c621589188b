// Library interface internals: handles, open counting, the information device.
#pragma once

#include <cstdint>

#include "common/qor.h"

// Load and unload (dil_load).
int dil_load();    // the body of quillbeam_dil_init
void dil_unload(); // process detach, and the end of a failed load
int dil_loaded();  // the loaded flag
// Fork: before it, the log is written out; in the child, a library that was
// loaded is the parent's. Its boards, their notification threads, the PLX
// driver's objects and the log stay the parent's: the child's exports answer
// -ENODEV at once and its unload leaves everything alone.
void dil_fork_prepare();
void dil_fork_parent();
void dil_fork_child();
int dil_inherited(); // 1 in a child forked while the library was loaded

// Handle decoding: 1 for the information device, 0 for a board (its index
// in *index), -EINVAL for anything else.
int dil_handle_decode(int handle, int *index);

int dil_open_count_step(device_rec *rec, std::uint32_t share);
int dil_close_count_step(device_rec *rec);
int dil_first_open(device_rec *rec) REQUIRES(rec->sem);
void dil_last_close(device_rec *rec) REQUIRES(rec->sem);

// The information device.
int dil_info_build();
int dil_info_read(void *buffer, std::uint32_t count);
const char *dil_info_text();
