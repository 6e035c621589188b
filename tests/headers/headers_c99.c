/* An application's view of the public headers, in plain C99. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

/* Each check adds one to exactly one of these counters and returns, so a mismatch never stops the
   run; main turns the failed count into the exit status. */
static int failed = 0;
static int passed = 0;

static void check(const char *what, unsigned long got, unsigned long want) {
  if (got == want) {
    ++passed;
    return;
  }
  ++failed;
  printf("FAILED %s: got 0x%lX, want 0x%lX\n", what, got, want);
}

/* The # operator takes the argument before macro expansion, so a failure prints the constant's
   name and not its number. The expression is evaluated once, which lets a call with an out
   parameter be checked too. */
#define CHECK(expr, want) check(#expr, (unsigned long)(expr), (unsigned long)(want))

static void check_text(const char *what, const char *got, const char *want) {
  /* The strings are compared only when both are present; otherwise the pointers must be equal, so
     NULL matches NULL alone and differs from "". */
  if (got && want ? strcmp(got, want) == 0 : got == want) {
    ++passed;
    return;
  }
  ++failed;
  printf("FAILED %s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)",
         want ? want : "(null)");
}

#define CHECK_TEXT(expr, want) check_text(#expr, (expr), (want))

/* A C application's own table, built from a list of the header. */
#define NAME_ROW(code, name, meaning) {code, #name},
/* NAME_ROW drops the meaning and ends each row with a comma, which C allows after the last
   initializer. */
static const struct {
  int code;
  const char *name;
} errno_rows[] = {QUILLBEAM_ERRNO_LIST(NAME_ROW)};

int main(void) {
  /* The command table's words, as applications build them. */
  CHECK(QUILLBEAM_IOCTL_REG_READ, 0x060C0067u);
  /* The low byte is 0x67 throughout, the next holds the command number, the third the record size
     and the top one the copy bits. Here 0x04, 0x0C, 0x01: a 12-byte record, command 1, without the
     copy-out bit 0x02 that REG_READ carries. */
  CHECK(QUILLBEAM_IOCTL_REG_WRITE, 0x040C0167u);
  CHECK(QUILLBEAM_IOCTL_REG_MOD, 0x040C0267u);
  CHECK(QUILLBEAM_IOCTL_QUERY, 0x06040367u);
  /* Size and copy bits are zero: this command carries no record. */
  CHECK(QUILLBEAM_IOCTL_INITIALIZE, 0x00000467u);
  CHECK(QUILLBEAM_IOCTL_INTERVAL_COUNT, 0x06040567u);
  CHECK(QUILLBEAM_IOCTL_WORD_14, 0x06040667u);
  CHECK(QUILLBEAM_IOCTL_INTERVAL_MS, 0x06040767u);
  CHECK(QUILLBEAM_IOCTL_INTERVAL_US, 0x06040867u);
  CHECK(QUILLBEAM_IOCTL_IRQ_ENABLE, 0x06040967u);
  CHECK(QUILLBEAM_IOCTL_CTRL_BIT7, 0x06040A67u);
  CHECK(QUILLBEAM_IOCTL_INPUT_READ, 0x02040B67u);
  CHECK(QUILLBEAM_IOCTL_WORD_0C, 0x06040C67u);
  CHECK(QUILLBEAM_IOCTL_WORD_1C, 0x06040D67u);
  CHECK(QUILLBEAM_IOCTL_WAIT_EVENT, 0x061C0E67u);
  CHECK(QUILLBEAM_IOCTL_WAIT_CANCEL, 0x061C0F67u);
  CHECK(QUILLBEAM_IOCTL_WAIT_STATUS, 0x061C1067u);
  CHECK(QUILLBEAM_IOCTL_NUMBER_OF(QUILLBEAM_IOCTL_WAIT_STATUS), 16);
  CHECK(QUILLBEAM_IOCTL_SIZE_OF(QUILLBEAM_IOCTL_WAIT_EVENT), 28);
  CHECK(QUILLBEAM_IOCTL_COPY_OF(QUILLBEAM_IOCTL_INPUT_READ), QUILLBEAM_IOCTL_COPY_OUT);

  /* Register ids: region, size and offset packed as the board expects. */
  CHECK(QUILLBEAM_REG_ID(2, 1, 0x00), QUILLBEAM_REG_CTRL);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x04), QUILLBEAM_REG_INPUT);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x08), QUILLBEAM_REG_IRQ_STATUS);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x0C), QUILLBEAM_REG_WORD_0C);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x10), QUILLBEAM_REG_IRQ_ENABLE);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x14), QUILLBEAM_REG_WORD_14);
  CHECK(QUILLBEAM_REG_ID(2, 4, 0x18), QUILLBEAM_REG_INTERVAL);
  CHECK(QUILLBEAM_REG_ID(2, 2, 0x1C), QUILLBEAM_REG_WORD_1C);
  /* The offset starts at bit 5: 2 * 32 + 0x0E = 0x4E. Region and size share the five bits below
     it. */
  CHECK(QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 2, 0x02), 0x4E);
  CHECK(QUILLBEAM_REG_CFG_VENDOR, 0xE);

  /* Records and their layout. */
  CHECK(sizeof(quillbeam_reg_rec), 12);
  CHECK(offsetof(quillbeam_reg_rec, mask), 8);
  CHECK(sizeof(wait_rec), 28);
  /* The export fuzzer's cap_wait patches the timeout at byte 20 of the raw record, so moving this
     field would leave its waits uncapped. */
  CHECK(offsetof(wait_rec, timeout_ms), 20);
  CHECK(offsetof(wait_rec, count), 24);

  /* Handles and result numbers, the same on every platform. */
  CHECK(QUILLBEAM_INFO_HANDLE, 36775);
  CHECK(QUILLBEAM_BOARD_HANDLE(0), 52999);
  /* Board handles step by 16 from 52999 (0xCF07): 52999 + 2 * 16 = 53031. */
  CHECK(QUILLBEAM_BOARD_HANDLE(2), 53031);
  CHECK(QUILLBEAM_BOARD_HANDLE(15), 53239);
  CHECK(QUILLBEAM_EINVAL, 22);
  CHECK(QUILLBEAM_ENODEV, 19);
  CHECK(QUILLBEAM_EFAULT, 14);
  CHECK(QUILLBEAM_EBUSY, 16);
  CHECK(QUILLBEAM_ENOMEM, 12);
  CHECK(QUILLBEAM_EIO, 5);
  CHECK(QUILLBEAM_ERANGE, 34);
  /* Linux's own errno.h has 95, 75 and 110 for this and the next two, so the header's constants
     cannot be swapped for the system's. */
  CHECK(QUILLBEAM_EOPNOTSUPP, 130);
  CHECK(QUILLBEAM_EOVERFLOW, 132);
  CHECK(QUILLBEAM_ETIMEDOUT, 138);

  /* Result names and meanings, one per family and the edges between them. */
  CHECK_TEXT(quillbeam_result_name(0), "OK");
  CHECK_TEXT(quillbeam_result_name(-1), "-1");
  CHECK_TEXT(quillbeam_result_name(-QUILLBEAM_EBUSY), "EBUSY");
  CHECK_TEXT(quillbeam_result_name(-QUILLBEAM_ETIMEDOUT), "ETIMEDOUT");
  CHECK_TEXT(quillbeam_result_name(-7), "UNKNOWN");
  CHECK_TEXT(quillbeam_result_name(-513), "PLX_STATUS_FAILED");
  /* PLX statuses are returned negated; 539 is the last one named, and 540 already falls outside
     the family. */
  CHECK_TEXT(quillbeam_result_name(-539), "PLX_STATUS_RSVD_LAST_ERROR");
  CHECK_TEXT(quillbeam_result_name(-540), "UNKNOWN");
  CHECK_TEXT(quillbeam_result_name(-999), "WAIT_FAILED");
  CHECK_TEXT(quillbeam_result_name(-1000), "UNKNOWN");
  /* Windows codes are returned as -(1000 + code), so -1005 is code 5 and -1258 is code 258. Code 0
     would be -1000, which belongs to no family. */
  CHECK_TEXT(quillbeam_result_name(-1005), "ERROR_ACCESS_DENIED");
  CHECK_TEXT(quillbeam_result_name(-1258), "WAIT_TIMEOUT");
  CHECK_TEXT(quillbeam_result_name(-2000), "WINDOWS_ERROR");
  /* INT_MIN is spelled as a subtraction because 2147483648 does not fit an int. It is also the one
     result whose negation overflows. */
  CHECK_TEXT(quillbeam_result_name(-2147483647 - 1), "WINDOWS_ERROR");
  CHECK_TEXT(quillbeam_result_name(5), "UNKNOWN");
  CHECK_TEXT(quillbeam_result_meaning(-QUILLBEAM_EINVAL), "invalid argument");
  CHECK_TEXT(quillbeam_result_meaning(-516), "the PLX driver is not loaded");
  CHECK_TEXT(quillbeam_result_meaning(-2314), "a required privilege is not held");
  CHECK_TEXT(quillbeam_result_meaning(-2000), "");
  CHECK_TEXT(quillbeam_plx_status_name(512), "PLX_STATUS_OK");
  /* Unlike quillbeam_result_name, this lookup answers an unlisted number with NULL, so callers
     must test before printing. */
  CHECK_TEXT(quillbeam_plx_status_name(511), NULL);
  {
    uint32_t code = 0;
    CHECK(quillbeam_result_windows_code(-1087, &code), 1);
    CHECK(code, 87);
    CHECK(quillbeam_result_windows_code(-539, &code), 0);
  }
  CHECK(sizeof errno_rows / sizeof errno_rows[0], 10);
  /* Pins the order of the list as well as its length, for tables indexed by position. */
  CHECK(errno_rows[3].code, QUILLBEAM_EBUSY);
  CHECK_TEXT(errno_rows[3].name, "EBUSY");

  /* The settings' ranges. */
  CHECK(QUILLBEAM_SETTING_READ, (unsigned long)-1);
  CHECK(QUILLBEAM_INTERVAL_COUNT_MAX, 0xFFFFFF);
  CHECK(QUILLBEAM_INTERVAL_MS_MAX, 2000);
  CHECK(QUILLBEAM_INTERVAL_US_MAX, 2000000);
  CHECK(QUILLBEAM_IRQ_ENABLE_MAX, QUILLBEAM_WAIT_BOARD_MASK);
  CHECK(QUILLBEAM_CTRL_BIT7_MAX, 1);
  CHECK(QUILLBEAM_WORD_0C_MAX, 0xFFFF);

  /* The simulator's access record is a plain C struct. */
  CHECK(sizeof(quillbeam_sim_access), 5 * sizeof(int));

  printf("%d passed, %d failed\n", passed, failed);
  return failed != 0;
}
