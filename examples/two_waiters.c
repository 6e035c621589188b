/* SPDX-License-Identifier: MIT */
/*
 * Two threads wait on different bits of one board: one on status bit 0,
 * the other on status bit 1. An event ends only the waits that asked for
 * it; WAIT_STATUS counts the waits still pending.
 *
 *   two_waiters [--sim] [BOARD]
 *
 * --sim puts one simulated board on the bus and plays it: once both waits
 * are pending it raises bit 1, then bit 0. On a real board each wait ends
 * when the board raises its bit, or after 5 s. Exit code 0, or 1 when the
 * library refuses something or a wait ends other than by its own bit.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

static int handle;

struct waiter {
  uint32_t bit;
  pthread_t thread;
  int result;
  wait_rec rec;
};

static void *wait_for_bit(void *arg) {
  struct waiter *w = arg;
  memset(&w->rec, 0, sizeof w->rec);
  w->rec.board_events = w->bit;
  w->rec.timeout_ms = 5000;
  w->result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_EVENT, &w->rec);
  return NULL;
}

static const char *outcome(uint32_t flags) {
  switch (flags) {
  case QUILLBEAM_WAIT_OCCURRED:
    return "OCCURRED";
  case QUILLBEAM_WAIT_CANCELLED:
    return "CANCELLED";
  case QUILLBEAM_WAIT_EXPIRED:
    return "EXPIRED";
  }
  return "?";
}

/* The waits pending on bits 0 and 1. */
static int pending(void) {
  wait_rec status;
  memset(&status, 0, sizeof status);
  status.board_events = 0x3;
  quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_STATUS, &status);
  return (int)status.count;
}

/* Waits up to 2 s for `want` pending waits. */
static int await_pending(int want) {
  int tries;
  for (tries = 0; tries < 2000; ++tries) {
    if (pending() == want) return 1;
    struct timespec ms = {0, 1000000L};
    nanosleep(&ms, NULL);
  }
  return 0;
}

static int failed(const char *what, int result) {
  fprintf(stderr, "two_waiters: %s: %d\n", what, result);
  return 1;
}

static int report(struct waiter *w) {
  pthread_join(w->thread, NULL);
  if (w->result != 0) {
    printf("wait on bit 0x%X: WAIT_EVENT gave %d\n", (unsigned)w->bit, w->result);
    return 0;
  }
  printf("wait on bit 0x%X: %s, board_events 0x%X, after %u ms\n", (unsigned)w->bit,
         outcome(w->rec.flags), (unsigned)w->rec.board_events, (unsigned)w->rec.timeout_ms);
  return w->rec.flags == QUILLBEAM_WAIT_OCCURRED && w->rec.board_events == w->bit;
}

int main(int argc, char **argv) {
  int sim = 0, board = 0, i;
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
  int unused = 0;
  handle = quillbeam_dil_open(board, 0, &unused);
  if (handle < 0) return failed("open", handle);
  /* Only enabled status bits interrupt. */
  int32_t enable = 0x3;
  quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &enable);

  static struct waiter w0, w1;
  w0.bit = 0x1;
  w1.bit = 0x2;
  pthread_create(&w0.thread, NULL, wait_for_bit, &w0);
  pthread_create(&w1.thread, NULL, wait_for_bit, &w1);
  int ok = await_pending(2);
  printf("pending waits: %d\n", pending());

  if (sim) quillbeam_sim_raise_status(0, 0x2);
  ok &= report(&w1);
  printf("pending waits: %d\n", pending());
  if (sim) quillbeam_sim_raise_status(0, 0x1);
  ok &= report(&w0);

  quillbeam_dil_close(handle);
  return ok ? 0 : 1;
}
