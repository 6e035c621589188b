/* SPDX-License-Identifier: MIT */
/*
 * Reads the library's information text, then one board's input word and
 * every setting, without changing any: each setting command is sent with
 * -1, which asks for the current value.
 *
 *   read_settings [--sim] [BOARD]
 *
 * --sim puts one simulated board on the bus in place of the PLX driver and
 * sets its input lines to 0xA5C3. Exit code 0, or 1 when the library
 * refuses something (the result is printed).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

static const struct {
  const char *name;
  uint32_t command;
} settings[] = {
    {"interval-count", QUILLBEAM_IOCTL_INTERVAL_COUNT},
    {"interval-ms", QUILLBEAM_IOCTL_INTERVAL_MS},
    {"interval-us", QUILLBEAM_IOCTL_INTERVAL_US},
    {"irq-enable", QUILLBEAM_IOCTL_IRQ_ENABLE},
    {"ctrl-bit7", QUILLBEAM_IOCTL_CTRL_BIT7},
    {"word-0c", QUILLBEAM_IOCTL_WORD_0C},
    {"word-14", QUILLBEAM_IOCTL_WORD_14},
    {"word-1c", QUILLBEAM_IOCTL_WORD_1C},
};

static int failed(const char *what, int result) {
  fprintf(stderr, "read_settings: %s: %d\n", what, result);
  return 1;
}

int main(int argc, char **argv) {
  int sim = 0;
  int board = 0;
  int i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--sim") == 0)
      sim = 1;
    else
      board = atoi(argv[i]);
  }

  /* The simulated bus must be set up before init. */
  int result = sim ? quillbeam_sim_configure(NULL) : 0;
  if (result != 0) return failed("quillbeam_sim_configure", result);
  result = quillbeam_dil_init();
  if (result != 0) return failed("quillbeam_dil_init", result);
  if (sim) quillbeam_sim_set_input(0, 0xA5C3);

  /* open's third argument must not be null; the library never reads it. */
  int unused = 0;
  char text[1024];
  int info = quillbeam_dil_open(QUILLBEAM_INFO_INDEX, 0, &unused);
  if (info < 0) return failed("open the information device", info);
  result = quillbeam_dil_read(info, text, sizeof text);
  if (result < 0) return failed("read the information device", result);
  printf("%s\n", text);
  quillbeam_dil_close(info);

  /* share 0: an exclusive open; a second open of this board gets -16. */
  int handle = quillbeam_dil_open(board, 0, &unused);
  if (handle < 0) return failed("open", handle);

  int32_t value = QUILLBEAM_QUERY_DEVICE_TYPE;
  result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_QUERY, &value);
  if (result != 0) return failed("QUERY", result);
  printf("board %d: handle 0x%X, device type %d\n", board, (unsigned)handle, (int)value);

  result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_INPUT_READ, &value);
  if (result != 0) return failed("INPUT_READ", result);
  printf("  %-15s 0x%04X\n", "input", (unsigned)value);

  for (i = 0; i < (int)(sizeof settings / sizeof settings[0]); ++i) {
    value = -1;
    result = quillbeam_dil_ioctl(handle, settings[i].command, &value);
    if (result != 0) return failed(settings[i].name, result);
    printf("  %-15s %ld (0x%lX)\n", settings[i].name, (long)value, (unsigned long)value);
  }

  /* The last close puts the board's registers back to their defaults. */
  result = quillbeam_dil_close(handle);
  if (result != 0) return failed("close", result);
  return 0;
}
