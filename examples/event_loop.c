/* SPDX-License-Identifier: MIT */
/*
 * Sets a board's interval and interrupt enables, then waits for the board's
 * events in a loop until a time limit passes or Ctrl-C is pressed. Ctrl-C
 * is taken by a thread of its own, which ends the pending wait with
 * WAIT_CANCEL: the waiting thread returns from its command normally and the
 * board is closed cleanly.
 *
 *   event_loop [--sim] [--board N] [--interval-ms MS] [--seconds S]
 *
 * --sim puts one simulated board on the bus and starts a thread that plays
 * the board, raising status bit 0 once per interval. Exit code 0 after the
 * time limit or Ctrl-C, 1 when the library refuses something.
 */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

/* Every board event: the 16 status bits and the control interrupt. */
#define EVENTS (0xFFFFu | QUILLBEAM_WAIT_BOARD_CTRL)

static int handle;
static sigset_t stop_signals;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int stopping; /* guarded by lock: a signal came */
static int finished; /* guarded by lock: the loop has ended */
static int interval_ms = 100;

static int get(int *flag) {
  pthread_mutex_lock(&lock);
  int value = *flag;
  pthread_mutex_unlock(&lock);
  return value;
}

static void set(int *flag) {
  pthread_mutex_lock(&lock);
  *flag = 1;
  pthread_mutex_unlock(&lock);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Takes SIGINT and SIGTERM (blocked in every other thread). */
static void *on_signal(void *unused) {
  int sig = 0;
  (void)unused;
  sigwait(&stop_signals, &sig);
  if (get(&finished)) return NULL; /* the loop ended and woke this thread */
  set(&stopping);
  /* The loop may be between two waits when the signal comes: cancel until
   * it has seen the flag and left. */
  while (!get(&finished)) {
    wait_rec cancel;
    memset(&cancel, 0, sizeof cancel);
    cancel.board_events = EVENTS;
    quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_CANCEL, &cancel);
    sleep_ms(10);
  }
  return NULL;
}

/* The simulated board's timer: status bit 0 once per interval. */
static void *play_board(void *unused) {
  (void)unused;
  while (!get(&finished)) {
    sleep_ms(interval_ms);
    quillbeam_sim_raise_status(0, 0x0001);
  }
  return NULL;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int failed(const char *what, int result) {
  fprintf(stderr, "event_loop: %s: %d\n", what, result);
  return 1;
}

int main(int argc, char **argv) {
  int sim = 0, board = 0, seconds = 10, i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--sim") == 0)
      sim = 1;
    else if (strcmp(argv[i], "--board") == 0 && i + 1 < argc)
      board = atoi(argv[++i]);
    else if (strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc)
      interval_ms = atoi(argv[++i]);
    else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = atoi(argv[++i]);
  }

  /* Before any thread starts, so that every thread of the program inherits
   * the mask and the signals reach on_signal alone (the library's own
   * threads block them themselves). */
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

  /* The simulated bus must be set up before init. */
  int result = sim ? quillbeam_sim_configure(NULL) : 0;
  if (result != 0) return failed("quillbeam_sim_configure", result);
  result = quillbeam_dil_init();
  if (result != 0) return failed("quillbeam_dil_init", result);
  int unused = 0;
  handle = quillbeam_dil_open(board, 0, &unused);
  if (handle < 0) return failed("open", handle);

  /* A setting command writes its value and gives back what the register
   * then holds; milliseconds outside 0..2000 give -22. */
  int32_t value = interval_ms;
  result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_INTERVAL_MS, &value);
  if (result != 0) return failed("INTERVAL_MS", result);
  value = -1;
  quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_INTERVAL_COUNT, &value);
  printf("interval %d ms (count %ld)\n", interval_ms, (long)value);
  value = (int32_t)EVENTS;
  result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &value);
  if (result != 0) return failed("IRQ_ENABLE", result);

  pthread_t signal_thread, board_thread;
  pthread_create(&signal_thread, NULL, on_signal, NULL);
  if (sim) pthread_create(&board_thread, NULL, play_board, NULL);

  printf("waiting for board events 0x%05X for %d s (Ctrl-C ends)\n", EVENTS, seconds);
  fflush(stdout);
  const double end = now_ms() + seconds * 1000.0;
  int events = 0;
  const char *ended = "time limit";
  while (!get(&stopping)) {
    double left = end - now_ms();
    if (left < 1) break;
    wait_rec rec;
    memset(&rec, 0, sizeof rec); /* flags, spares and count must be 0 */
    rec.board_events = EVENTS;
    rec.timeout_ms = (uint32_t)left; /* 0 would wait without a limit */
    result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_EVENT, &rec);
    if (result != 0) return failed("WAIT_EVENT", result);
    if (rec.flags == QUILLBEAM_WAIT_CANCELLED) {
      ended = "Ctrl-C";
      break;
    }
    if (rec.flags == QUILLBEAM_WAIT_EXPIRED) break;
    ++events; /* QUILLBEAM_WAIT_OCCURRED: board_events holds the bits */
    printf("event %d: board 0x%05X after %u ms\n", events, (unsigned)rec.board_events,
           (unsigned)rec.timeout_ms);
    fflush(stdout);
  }
  if (get(&stopping)) ended = "Ctrl-C";

  set(&finished);
  pthread_kill(signal_thread, SIGTERM); /* wakes it if no signal came */
  pthread_join(signal_thread, NULL);
  if (sim) pthread_join(board_thread, NULL);

  result = quillbeam_dil_close(handle);
  printf("%d events, ended by %s; close %d\n", events, ended, result);
  return result != 0;
}
