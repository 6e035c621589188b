/* SPDX-License-Identifier: MIT */
/*
 * QUILLBEAM driver interface library: the application interface.
 *
 * An application calls quillbeam_dil_init() once, opens a board by its index
 * (or the information device, index -1), sends numbered control commands with
 * fixed argument records on the handle it got, and closes it. Results are 0,
 * a count or a handle for success, negative values for failure.
 *
 * This header compiles as C (C99 or later) and as C++.
 */
#ifndef QUILLBEAM_DIL_H
#define QUILLBEAM_DIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- calling convention and export ------------------------------------ */

#if defined(_WIN32)
#define QUILLBEAM_CALL __cdecl
#if defined(QUILLBEAM_BUILD)
#define QUILLBEAM_API __declspec(dllexport)
#elif defined(QUILLBEAM_STATIC)
#define QUILLBEAM_API
#else
#define QUILLBEAM_API __declspec(dllimport)
#endif
#else
#define QUILLBEAM_CALL
#if defined(QUILLBEAM_BUILD)
#define QUILLBEAM_API __attribute__((visibility("default")))
#else
#define QUILLBEAM_API
#endif
#endif

/* ---- result codes -------------------------------------------------------
 * Failures are the negated values below. They carry the same numbers on
 * every platform (they are the library's own, not the host's errno.h).
 * Two results are a bare -1: a command on the information device and a read
 * on a board handle. Negated PLX statuses (-513 to -539) and Windows errors
 * (-(code + 1000)) come back from the services that meet them. Their names
 * and meanings: the lists and quillbeam_result_name() below (docs/api.md 2).
 */
#define QUILLBEAM_EIO 5
#define QUILLBEAM_ENOMEM 12
#define QUILLBEAM_EFAULT 14
#define QUILLBEAM_EBUSY 16
#define QUILLBEAM_ENODEV 19
#define QUILLBEAM_EINVAL 22
#define QUILLBEAM_ERANGE 34
#define QUILLBEAM_EOPNOTSUPP 130
#define QUILLBEAM_EOVERFLOW 132
#define QUILLBEAM_ETIMEDOUT 138

/* ---- handles ------------------------------------------------------------ */

#define QUILLBEAM_INFO_INDEX (-1)
#define QUILLBEAM_INFO_HANDLE 0x8FA7
#define QUILLBEAM_BOARD_HANDLE(index) (0xCF07 | ((index) << 4))
#define QUILLBEAM_MAX_BOARDS 32  /* slots of the board table */
#define QUILLBEAM_MAX_HANDLES 16 /* boards 0..15 have a handle of their own */

/* ---- command words (docs/api.md 5) -------------------------------------------
 * bits 0-7 type 0x67 ('g'), bits 8-15 command number, bits 16-24 argument
 * size in bytes, bit 25 copy out, bit 26 copy in. Each command's record,
 * results and edge cases: the section named at its word.
 */
#define QUILLBEAM_IOCTL_TYPE 0x67u
#define QUILLBEAM_IOCTL_COPY_OUT 0x02000000u
#define QUILLBEAM_IOCTL_COPY_IN 0x04000000u
#define QUILLBEAM_IOCTL_NONE 0u
#define QUILLBEAM_IOCTL_OUT QUILLBEAM_IOCTL_COPY_OUT
#define QUILLBEAM_IOCTL_IN QUILLBEAM_IOCTL_COPY_IN
#define QUILLBEAM_IOCTL_INOUT (QUILLBEAM_IOCTL_COPY_IN | QUILLBEAM_IOCTL_COPY_OUT)

#define QUILLBEAM_IOCTL_WORD(number, size, copy)                                                   \
  ((uint32_t)(QUILLBEAM_IOCTL_TYPE | ((uint32_t)(number) << 8) | ((uint32_t)(size) << 16) |        \
              (uint32_t)(copy)))
#define QUILLBEAM_IOCTL_TYPE_OF(word) ((uint32_t)(word)&0xFFu)
#define QUILLBEAM_IOCTL_NUMBER_OF(word) (((uint32_t)(word) >> 8) & 0xFFu)
#define QUILLBEAM_IOCTL_SIZE_OF(word) (((uint32_t)(word) >> 16) & 0x1FFu)
#define QUILLBEAM_IOCTL_COPY_OF(word) ((uint32_t)(word)&0x06000000u)

/* Read a register by id: id in, value out: docs/api.md 6 */
#define QUILLBEAM_IOCTL_REG_READ QUILLBEAM_IOCTL_WORD(0, 12, QUILLBEAM_IOCTL_INOUT)
/* Write a register by id: id and value in: docs/api.md 6 */
#define QUILLBEAM_IOCTL_REG_WRITE QUILLBEAM_IOCTL_WORD(1, 12, QUILLBEAM_IOCTL_IN)
/* Change the masked bits of a register: id, value and mask in: docs/api.md 6 */
#define QUILLBEAM_IOCTL_REG_MOD QUILLBEAM_IOCTL_WORD(2, 12, QUILLBEAM_IOCTL_IN)
/* An item in, its answer out (2 items, device type 22): docs/api.md 7 */
#define QUILLBEAM_IOCTL_QUERY QUILLBEAM_IOCTL_WORD(3, 4, QUILLBEAM_IOCTL_INOUT)
/* Registers to their defaults; no record, arg may be null: docs/api.md 7 */
#define QUILLBEAM_IOCTL_INITIALIZE QUILLBEAM_IOCTL_WORD(4, 0, QUILLBEAM_IOCTL_NONE)
/* Interval count 0..0xFFFFFF; -1 reads it: docs/api.md 8 */
#define QUILLBEAM_IOCTL_INTERVAL_COUNT QUILLBEAM_IOCTL_WORD(5, 4, QUILLBEAM_IOCTL_INOUT)
/* 16-bit word at 0x14; -1 reads it: docs/api.md 8 */
#define QUILLBEAM_IOCTL_WORD_14 QUILLBEAM_IOCTL_WORD(6, 4, QUILLBEAM_IOCTL_INOUT)
/* Interval in ms 0..2000; -1 reads it, rounded: docs/api.md 8 */
#define QUILLBEAM_IOCTL_INTERVAL_MS QUILLBEAM_IOCTL_WORD(7, 4, QUILLBEAM_IOCTL_INOUT)
/* Interval in us 0..2000000; -1 reads it, rounded: docs/api.md 8 */
#define QUILLBEAM_IOCTL_INTERVAL_US QUILLBEAM_IOCTL_WORD(8, 4, QUILLBEAM_IOCTL_INOUT)
/* 17 interrupt enables 0..0x1FFFF; -1 reads them: docs/api.md 8 */
#define QUILLBEAM_IOCTL_IRQ_ENABLE QUILLBEAM_IOCTL_WORD(9, 4, QUILLBEAM_IOCTL_INOUT)
/* Ctrl bit 7, 0 or 1; -1 reads it: docs/api.md 8 */
#define QUILLBEAM_IOCTL_CTRL_BIT7 QUILLBEAM_IOCTL_WORD(10, 4, QUILLBEAM_IOCTL_INOUT)
/* The 16 input lines out; the value in is ignored: docs/api.md 8 */
#define QUILLBEAM_IOCTL_INPUT_READ QUILLBEAM_IOCTL_WORD(11, 4, QUILLBEAM_IOCTL_OUT)
/* 16-bit word at 0x0C; -1 reads it: docs/api.md 8 */
#define QUILLBEAM_IOCTL_WORD_0C QUILLBEAM_IOCTL_WORD(12, 4, QUILLBEAM_IOCTL_INOUT)
/* 16-bit word at 0x1C; -1 reads it: docs/api.md 8 */
#define QUILLBEAM_IOCTL_WORD_1C QUILLBEAM_IOCTL_WORD(13, 4, QUILLBEAM_IOCTL_INOUT)
/* Sleep until an event of the masks, or the limit: docs/api.md 9 */
#define QUILLBEAM_IOCTL_WAIT_EVENT QUILLBEAM_IOCTL_WORD(14, 28, QUILLBEAM_IOCTL_INOUT)
/* End the pending waits that share a mask bit; count out: docs/api.md 9 */
#define QUILLBEAM_IOCTL_WAIT_CANCEL QUILLBEAM_IOCTL_WORD(15, 28, QUILLBEAM_IOCTL_INOUT)
/* Count the pending waits that share a mask bit: docs/api.md 9 */
#define QUILLBEAM_IOCTL_WAIT_STATUS QUILLBEAM_IOCTL_WORD(16, 28, QUILLBEAM_IOCTL_INOUT)
#define QUILLBEAM_IOCTL_COUNT 17

/* ---- register commands ---------------------------------------------------
 * Register id: region in bits 0-2 (0-5 the board's BARs, 6 configuration
 * space), access size minus 1 in bits 3-4, byte offset in bits 5-20.
 */
#define QUILLBEAM_REGION_CONFIG 6
#define QUILLBEAM_REG_ID(region, size, offset)                                                     \
  ((uint32_t)(region) + (((uint32_t)(size)-1u) << 3) + ((uint32_t)(offset) << 5))
/* The three fields of a register id, as the library reads them. */
#define QUILLBEAM_REG_REGION_OF(id) ((uint32_t)(id)&0x7u)
#define QUILLBEAM_REG_SIZE_OF(id) ((((uint32_t)(id) >> 3) & 0x3u) + 1u)
#define QUILLBEAM_REG_OFFSET_OF(id) (((uint32_t)(id) >> 5) & 0xFFFFu)

/* The board's eight registers (region 2). */
#define QUILLBEAM_REG_CTRL 0x002u       /* 8-bit control and status byte */
#define QUILLBEAM_REG_INPUT 0x08Au      /* 16-bit input word, read only */
#define QUILLBEAM_REG_IRQ_STATUS 0x10Au /* 16 pending bits, write 1 to clear */
#define QUILLBEAM_REG_WORD_0C 0x18Au    /* 16-bit word at 0x0C */
#define QUILLBEAM_REG_IRQ_ENABLE 0x20Au /* 16 enable bits */
#define QUILLBEAM_REG_WORD_14 0x28Au    /* 16-bit word at 0x14 */
#define QUILLBEAM_REG_INTERVAL 0x31Au   /* 32-bit, 24-bit count of 300 ns steps */
#define QUILLBEAM_REG_WORD_1C 0x38Au    /* 16-bit word at 0x1C */

/* Configuration space ids used most. */
#define QUILLBEAM_REG_CFG_VENDOR 0x00Eu /* 16 bits at 0x00 */
#define QUILLBEAM_REG_CFG_DEVICE 0x04Eu /* 16 bits at 0x02 */

/* Argument record of REG_READ, REG_WRITE and REG_MOD: 12 bytes. */
typedef struct quillbeam_reg_rec {
  uint32_t id;    /* in: register id, QUILLBEAM_REG_ID (docs/api.md 6) */
  uint32_t value; /* REG_READ out; REG_WRITE in; REG_MOD in: new bits (docs/api.md 6) */
  uint32_t mask;  /* REG_MOD in: which bits to change; else unused (docs/api.md 6) */
} quillbeam_reg_rec;

/* ---- query -------------------------------------------------------------- */
#define QUILLBEAM_QUERY_COUNT 0       /* answers the number of items, 2 */
#define QUILLBEAM_QUERY_DEVICE_TYPE 1 /* answers the device type, 22 */

/* ---- waits -------------------------------------------------------------- */
typedef struct wait_rec {
  uint32_t flags;          /* wait: in 0; out 1, 2 or 4 (docs/api.md 9) */
  uint32_t irq_events;     /* bridge events: in mask; wait out: bits seen (docs/api.md 9) */
  uint32_t board_events;   /* board events: in mask; wait out: bits seen (docs/api.md 9) */
  uint32_t spare_events_1; /* no events: 0 in a wait (docs/api.md 9) */
  uint32_t spare_events_2; /* no events: 0 in a wait (docs/api.md 9) */
  uint32_t timeout_ms;     /* wait: in limit, 0 none; out: ms taken (docs/api.md 9) */
  uint32_t count;          /* wait: in 0; cancel, status: out the count (docs/api.md 9) */
} wait_rec;

#define QUILLBEAM_WAIT_CANCELLED 1u
#define QUILLBEAM_WAIT_OCCURRED 2u
#define QUILLBEAM_WAIT_EXPIRED 4u

#define QUILLBEAM_WAIT_IRQ_ANY 0x01u
#define QUILLBEAM_WAIT_IRQ_DMA0_DONE 0x02u
#define QUILLBEAM_WAIT_IRQ_DMA1_DONE 0x04u
#define QUILLBEAM_WAIT_IRQ_LOCAL 0x08u
#define QUILLBEAM_WAIT_IRQ_UNIDENTIFIED 0x10u
#define QUILLBEAM_WAIT_IRQ_LOCAL_UNCLAIMED 0x20u
#define QUILLBEAM_WAIT_IRQ_MASK 0x7Fu
#define QUILLBEAM_WAIT_BOARD_CTRL 0x10000u
#define QUILLBEAM_WAIT_BOARD_MASK 0x1FFFFu
#define QUILLBEAM_WAIT_TIMEOUT_MAX 3600000u

/* ---- board settings (docs/api.md 8) --------------------------------------
 * Commands 5 to 13 take one int32_t: QUILLBEAM_SETTING_READ asks for the
 * setting, any other value is a new one from 0 to the command's maximum
 * below (INPUT_READ only reads). Out of range is -QUILLBEAM_EINVAL.
 */
#define QUILLBEAM_SETTING_READ (-1)
#define QUILLBEAM_INTERVAL_COUNT_MAX 0xFFFFFF /* 24-bit count c: (c + 1) x 300 ns */
#define QUILLBEAM_WORD_14_MAX 0xFFFF
#define QUILLBEAM_INTERVAL_MS_MAX 2000
#define QUILLBEAM_INTERVAL_US_MAX 2000000
#define QUILLBEAM_IRQ_ENABLE_MAX 0x1FFFF /* the 17 board sources of QUILLBEAM_WAIT_BOARD_MASK */
#define QUILLBEAM_CTRL_BIT7_MAX 1
#define QUILLBEAM_WORD_0C_MAX 0xFFFF
#define QUILLBEAM_WORD_1C_MAX 0xFFFF

/* ---- result names and meanings (docs/api.md 2) ----------------------------
 * Each list calls X(code, NAME, "meaning") once a result: the code without
 * its sign, the name as a token (stringify it: some are macros of the
 * host's headers) and a few words on what it means.
 */
#define QUILLBEAM_ERRNO_LIST(X)                                                                    \
  X(QUILLBEAM_EIO, EIO, "input/output error")                                                      \
  X(QUILLBEAM_ENOMEM, ENOMEM, "out of memory")                                                     \
  X(QUILLBEAM_EFAULT, EFAULT, "bad address (a null pointer was passed)")                           \
  X(QUILLBEAM_EBUSY, EBUSY, "device or resource busy")                                             \
  X(QUILLBEAM_ENODEV, ENODEV, "no such device")                                                    \
  X(QUILLBEAM_EINVAL, EINVAL, "invalid argument")                                                  \
  X(QUILLBEAM_ERANGE, ERANGE, "result out of range")                                               \
  X(QUILLBEAM_EOPNOTSUPP, EOPNOTSUPP, "operation not supported")                                   \
  X(QUILLBEAM_EOVERFLOW, EOVERFLOW, "value too large for its buffer")                              \
  X(QUILLBEAM_ETIMEDOUT, ETIMEDOUT, "timed out")

/* The PLX SDK's statuses, 512 (success) to 539, in order. */
#define QUILLBEAM_PLX_STATUS_LIST(X)                                                               \
  X(512, PLX_STATUS_OK, "success")                                                                 \
  X(513, PLX_STATUS_FAILED, "the PLX driver reported a failure")                                   \
  X(514, PLX_STATUS_NULL_PARAM, "a required parameter was missing")                                \
  X(515, PLX_STATUS_UNSUPPORTED, "not supported by the PLX driver")                                \
  X(516, PLX_STATUS_NO_DRIVER, "the PLX driver is not loaded")                                     \
  X(517, PLX_STATUS_INVALID_OBJECT, "no such PLX device")                                          \
  X(518, PLX_STATUS_VER_MISMATCH, "the PLX SDK API version does not match")                        \
  X(519, PLX_STATUS_INVALID_OFFSET, "invalid offset")                                              \
  X(520, PLX_STATUS_INVALID_DATA, "invalid data")                                                  \
  X(521, PLX_STATUS_INVALID_SIZE, "invalid size")                                                  \
  X(522, PLX_STATUS_INVALID_ADDR, "invalid address")                                               \
  X(523, PLX_STATUS_INVALID_ACCESS, "invalid access type")                                         \
  X(524, PLX_STATUS_INSUFFICIENT_RES, "insufficient resources")                                    \
  X(525, PLX_STATUS_TIMEOUT, "the PLX driver timed out")                                           \
  X(526, PLX_STATUS_CANCELED, "cancelled")                                                         \
  X(527, PLX_STATUS_COMPLETE, "already complete")                                                  \
  X(528, PLX_STATUS_PAUSED, "paused")                                                              \
  X(529, PLX_STATUS_IN_PROGRESS, "still in progress")                                              \
  X(530, PLX_STATUS_PAGE_GET_ERROR, "memory pages could not be obtained")                          \
  X(531, PLX_STATUS_PAGE_LOCK_ERROR, "memory pages could not be locked")                           \
  X(532, PLX_STATUS_LOW_POWER, "the device is in a low-power state")                               \
  X(533, PLX_STATUS_IN_USE, "in use")                                                              \
  X(534, PLX_STATUS_DISABLED, "disabled")                                                          \
  X(535, PLX_STATUS_PENDING, "pending")                                                            \
  X(536, PLX_STATUS_NOT_FOUND, "not found")                                                        \
  X(537, PLX_STATUS_INVALID_STATE, "invalid state")                                                \
  X(538, PLX_STATUS_BUFF_TOO_SMALL, "buffer too small")                                            \
  X(539, PLX_STATUS_RSVD_LAST_ERROR, "reserved status")

/* The Windows error codes and wait results the library's OS layer can meet. */
#define QUILLBEAM_WINDOWS_ERROR_LIST(X)                                                            \
  X(1, ERROR_INVALID_FUNCTION, "incorrect function")                                               \
  X(2, ERROR_FILE_NOT_FOUND, "file not found")                                                     \
  X(5, ERROR_ACCESS_DENIED, "access denied")                                                       \
  X(6, ERROR_INVALID_HANDLE, "the handle is invalid")                                              \
  X(8, ERROR_NOT_ENOUGH_MEMORY, "not enough memory")                                               \
  X(87, ERROR_INVALID_PARAMETER, "the parameter is incorrect")                                     \
  X(122, ERROR_INSUFFICIENT_BUFFER, "the buffer is too small")                                     \
  X(0x80, WAIT_ABANDONED, "a lock was left by a thread that ended while holding it")               \
  X(298, ERROR_TOO_MANY_POSTS, "too many posts to a semaphore")                                    \
  X(0x102, WAIT_TIMEOUT, "a wait timed out")                                                       \
  X(1314, ERROR_PRIVILEGE_NOT_HELD, "a required privilege is not held")

/* Windows error c comes back as -(c + 1000) in 32-bit arithmetic, so a
 * failed wait (0xFFFFFFFF) arrives as -999. Sets *code and answers 1 for a
 * result of that family, else 0. */
static inline int quillbeam_result_windows_code(int result, uint32_t *code) {
  if (result == -999) {
    *code = 0xFFFFFFFFu;
    return 1;
  }
  if (result > -1001) return 0;
  *code = (uint32_t)(-(int64_t)result - 1000);
  return 1;
}

/* The name of a PLX status (512 to 539), or a null pointer. */
static inline const char *quillbeam_plx_status_name(int status) {
#define QUILLBEAM_NAME_CASE_(code, name, text)                                                     \
  case code:                                                                                       \
    return #name;
  switch (status) { QUILLBEAM_PLX_STATUS_LIST(QUILLBEAM_NAME_CASE_) }
  return 0;
#undef QUILLBEAM_NAME_CASE_
}

/* The lookup behind the two below: a result's name, or (meaning set) what
 * it means. */
static inline const char *quillbeam_result_lookup_(int result, int meaning) {
#define QUILLBEAM_PICK_(name, text) (meaning ? (text) : (name))
#define QUILLBEAM_CASE_(code, name, text)                                                          \
  case code:                                                                                       \
    return QUILLBEAM_PICK_(#name, text);
  uint32_t code = 0;
  if (result == 0) return QUILLBEAM_PICK_("OK", "success");
  if (result == -1)
    return QUILLBEAM_PICK_("-1", "the handle does not take this operation (a command on the "
                                 "information device, or a read on a board)");
  switch (-(int64_t)result) {
    QUILLBEAM_ERRNO_LIST(QUILLBEAM_CASE_)
    QUILLBEAM_PLX_STATUS_LIST(QUILLBEAM_CASE_)
  default:
    break;
  }
  if (!quillbeam_result_windows_code(result, &code)) return QUILLBEAM_PICK_("UNKNOWN", "");
  if (code == 0xFFFFFFFFu) return QUILLBEAM_PICK_("WAIT_FAILED", "a wait failed");
  switch (code) { QUILLBEAM_WINDOWS_ERROR_LIST(QUILLBEAM_CASE_) }
  return QUILLBEAM_PICK_("WINDOWS_ERROR", "");
#undef QUILLBEAM_CASE_
#undef QUILLBEAM_PICK_
}

/* A result's name: "OK", "-1" (the bare -1), "EBUSY" (-16),
 * "PLX_STATUS_NO_DRIVER" (-516), "ERROR_ACCESS_DENIED" (-1005),
 * "WAIT_FAILED" (-999), "WINDOWS_ERROR" for another Windows error, else
 * "UNKNOWN". */
static inline const char *quillbeam_result_name(int result) {
  return quillbeam_result_lookup_(result, 0);
}

/* What a result means in a few words, as the lists above say it; an empty
 * text for a result of no list. */
static inline const char *quillbeam_result_meaning(int result) {
  return quillbeam_result_lookup_(result, 1);
}

/* ---- record size checks (C and C++) -------------------------------------- */
#ifdef __cplusplus
static_assert(sizeof(quillbeam_reg_rec) == 12, "register record is 12 bytes");
static_assert(sizeof(wait_rec) == 28, "wait record is 28 bytes");
#else
typedef char quillbeam_reg_rec_is_12_bytes[(sizeof(quillbeam_reg_rec) == 12) ? 1 : -1];
typedef char quillbeam_wait_rec_is_28_bytes[(sizeof(wait_rec) == 28) ? 1 : -1];
#endif

/* ---- the five exports (docs/api.md 3) ------------------------------------- */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_init(void);
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_open(int index, int share, void *arg);
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_ioctl(int handle, uint32_t command, void *arg);
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_read(int handle, void *buffer, uint32_t count);
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_close(int handle);

#ifdef __cplusplus
}
#endif

#endif /* QUILLBEAM_DIL_H */
