/* SPDX-License-Identifier: MIT */
/*
 * QUILLBEAM simulated PCI bus: the control interface.
 *
 * With QUILLBEAM_PLX=sim (or sim:LIST), or after quillbeam_sim_configure(),
 * the library's PLX layer drives a simulated bus instead of a PLX driver.
 * These calls play the hardware side: they set input lines, raise interrupt
 * sources, read registers without being recorded, and make chosen PLX
 * operations fail.
 *
 * `dev` is a device's number on the simulated bus (0 = first of the list).
 * Results: 0, -19 when there is no such device, -22 for a bad argument,
 * unless a function says otherwise. `width` is in bytes (1, 2 or 4).
 *
 * Each function, its arguments and its results: docs/api.md 13.
 *
 * This header compiles as C (C99 or later) and as C++.
 */
#ifndef QUILLBEAM_SIM_H
#define QUILLBEAM_SIM_H

#include "dil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Build the bus from LIST as QUILLBEAM_PLX=sim:LIST would, whatever that
 * variable says, and keep it for every later load until the next configure.
 * NULL means "quillbeam". Only while the library is not loaded (-16 while it
 * is); a malformed list gives -22 and changes nothing. Resets everything
 * below (API version, fault plans, call counts, access records). */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_configure(const char *list);

/* The PLX SDK API version the simulated driver reports (7.2.5 after configure). */
QUILLBEAM_API void QUILLBEAM_CALL quillbeam_sim_set_api_version(int major, int minor, int revision);

/* The board's 16 input lines. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_set_input(int dev, unsigned word);
/* Set irq_status bits from the hardware side. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_status(int dev, unsigned bits);
/* Set ctrl bit 3 (the control-register interrupt's pending bit). */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_ctrl(int dev);
/* A DMA transfer with its done interrupt enabled finished: channel 0 or 1,
 * -1 for both in one notification. The transfer's owner set the channel up
 * to interrupt the PCI side (its mode bits, its INTCSR enable and PCI
 * interrupts), so it reaches every notification registered for that
 * channel, whatever InterruptEnable has enabled. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_dma(int dev, int channel);
/* A PCI abort. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_abort(int dev);

/* Hardware-side read of a BAR register (bar 0-5) or of configuration space
 * (bar 6); not recorded and without side effects. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_peek(int dev, int bar, unsigned offset, int width,
                                                    unsigned *value);

/* The bridge's enabled interrupt sources, in the bit layout of the
 * interrupt-source record's flag byte: 0x01 PCI main, 0x02 PCI abort,
 * 0x04 local interrupt 1, 0x10 DMA 0, 0x20 DMA 1. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_bridge_sources(int dev, unsigned *enabled);

/* One register access made through a mapping (not configuration reads). */
typedef struct quillbeam_sim_access {
  int write;       /* 1 write, 0 read */
  int bar;         /* BAR number */
  int width;       /* bytes: 1, 2 or 4 */
  unsigned offset; /* byte offset in the BAR */
  unsigned value;  /* value read or written */
} quillbeam_sim_access;

/* Copy out (oldest first) and clear the access record; returns the number
 * copied (at most max), or a negative result. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_trace(int dev, quillbeam_sim_access *out, int max);
/* Access record on (default) or off; it keeps the newest 65,536 accesses. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_record(int dev, int on);

/* Make calls nth .. nth+count-1 (1 = the next call; count -1 = every later
 * call) of a PLX operation, named as "PlxPci_DeviceOpen", return status.
 * Status 512 clears the operation's plan; any other status is returned as
 * it is, as a real driver might. -22 for an unknown name. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_fail(const char *operation, int nth, int count,
                                                    int status);
/* Calls of that operation since the last configure (or the bus's creation);
 * -22 for an unknown name. */
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_calls(const char *operation);

#ifdef __cplusplus
}
#endif

#endif /* QUILLBEAM_SIM_H */
