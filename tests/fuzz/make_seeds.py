#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: one input per command, each loading one
board, opening it and sending that command with a record that it accepts.
Run from this folder: python3 make_seeds.py (writes corpus/seed_NN)."""
import os
import struct

REG_INPUT, REG_WORD_0C, REG_IRQ_ENABLE = 0x08A, 0x18A, 0x20A
ALL = 0xFFFFFFFF

def record(*words):
    data = b"".join(struct.pack("<I", w & ALL) for w in words)
    return data.ljust(32, b"\0")

RECORDS = [
    record(REG_INPUT),                  # 0 register read
    record(REG_WORD_0C, 0x1234),        # 1 register write
    record(REG_IRQ_ENABLE, 0x3, 0xF),   # 2 register modify
    record(1),                          # 3 query
    record(),                           # 4 initialize
    record(100),                        # 5 interval count
    record(0x55),                       # 6 word 0x14
    record(5),                          # 7 interval in ms
    record(500),                        # 8 interval in us
    record(0x0001),                     # 9 interrupt enable
    record(1),                          # 10 control bit 7
    record(),                           # 11 input read
    record(0xAA),                       # 12 word 0x0C
    record(0x77),                       # 13 word 0x1C
    record(0, 0, 1, 0, 0, 2, 0),        # 14 wait: board event 1, 2 ms
    record(0, ALL, ALL, ALL, ALL, 0, 0),  # 15 wait cancel
    record(0, ALL, ALL, ALL, ALL, 0, 0),  # 16 wait status
]

def seed(number):
    steps = bytes([0])                  # bus: one board
    steps += bytes([0])                 # init
    steps += bytes([1, 0x01])           # open board 0, not shared
    steps += bytes([2, 0, number]) + RECORDS[number] + bytes([0])  # the command
    if number == 14:                    # raise the event and wait again
        steps += bytes([5, 0, 0x01, 0x00, 7, 0, 0x01, 0x00, 2, 0])
    steps += bytes([4, 0])              # close
    return steps

os.makedirs("corpus", exist_ok=True)
for n, _ in enumerate(RECORDS):
    with open(os.path.join("corpus", "seed_%02d" % n), "wb") as out:
        out.write(seed(n))

# Over the kernel model (corpus_vfio): each of its odd answers once, on a
# fresh load of one board. Step 10 asks for one: its byte picks the device
# (bit 0) and the answer (bits 1-2), then a 16-bit argument.
def quirk(kind, argument=0):
    return bytes([10, kind << 1]) + struct.pack("<H", argument)

OPEN = bytes([0, 1, 0x01])              # init, open board 0
READ = bytes([2, 0, 0]) + RECORDS[0] + bytes([0])
WRITE = bytes([2, 0, 1]) + RECORDS[1] + bytes([0])
WAIT = bytes([5, 0, 0x01, 0x00, 7, 0, 0x01, 0x00])
CLOSE = bytes([4, 0])
ODD = {
    # BAR 2 answered as 128 bytes, BAR 0 as 64 (argument % 6 is the BAR,
    # (argument >> 3) % 127 + 1 the size in words).
    "odd_short_bar2": quirk(0, 248) + OPEN + READ + WRITE + CLOSE,
    "odd_short_bar0": quirk(0, 120) + OPEN + WAIT + CLOSE,
    "odd_mmap_refused": quirk(1, 2) + quirk(1, 0) + OPEN + READ + WRITE + WAIT + CLOSE,
    "odd_fired_twice": OPEN + quirk(2) + WAIT + WAIT + CLOSE,
    "odd_removed": OPEN + WAIT + quirk(3) + READ + WAIT + CLOSE,
}
os.makedirs("corpus_vfio", exist_ok=True)
for name, steps in ODD.items():
    with open(os.path.join("corpus_vfio", name), "wb") as out:
        out.write(bytes([0]) + steps)

# Through the SDK binding (corpus_sdk): both boards of a two-board bus open,
# a wait on each, and a cancel of every wait, which the SDK's driver answers
# with success.
CANCEL_ALL = bytes([9, 0])
SDK = {
    "sdk_two_boards_cancel": bytes([1, 0, 1, 0x05, 1, 0x06]) + WAIT + bytes([7, 0x81, 0, 0])
    + CANCEL_ALL + bytes([4, 0, 4, 1]),
}
os.makedirs("corpus_sdk", exist_ok=True)
for name, steps in SDK.items():
    with open(os.path.join("corpus_sdk", name), "wb") as out:
        out.write(steps)
