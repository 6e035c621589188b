/*
 * The QUILLBEAM digital I/O board for QEMU: a PLX PCI 9056 bridge (vendor
 * 0x10b5, device 0x9056, subsystem 0x10b5:0x3460, class 0x0680, pin A)
 * with the board's register block behind it, written from the library's
 * register maps. Built into the test QEMU only (tests/vfio_board).
 *
 *   BAR 0  512 bytes memory: the bridge's local configuration registers
 *   BAR 1  256 bytes I/O: the first 256 of them again
 *   BAR 2  256 bytes memory: the board's registers
 *
 * The bridge keeps what is written but for INTCSR's read-only and
 * write-1-to-clear bits, DMACSR's clear-interrupt bit, the doorbells
 * (write 1 to clear) and the hard-coded ids. The board's local interrupt
 * is asserted while (irq_enable & irq_status) != 0 or ctrl has both its
 * enable (bit 6) and pending (bit 3) bits; it reaches INTA# through INTCSR
 * bits 11 (local input enable) and 8 (PCI interrupt enable). A PCI
 * doorbell (set from outside) reaches INTA# through bits 9 and 8.
 *
 * Outside control, as a signal source would drive the board, through QOM
 * properties set over QMP (qom-set):
 *   raise    bits OR-ed into irq_status (a pulse: the driver clears them)
 *   hold     bits of irq_status that stay set while held (a level source)
 *   input    the 16-bit input word
 *   ctrl-irq true: set ctrl's pending bit (the control interrupt)
 *   doorbell bits OR-ed into the PCI doorbell register (0x64)
 *   dma      channel (0 or 1): its transfer is done, with its interrupt
 * and read-only: line (INTA# now), resets (device resets seen).
 *
 * Properties set on the command line: pci23=off takes away the PCI 2.3
 * interrupt disable bit (the command register's bit 10 reads 0 and cannot
 * be set), as on a PCI 2.2 part, so vfio-pci masks the line at the
 * interrupt controller instead.
 */
// QEMU's own header comes first, on its own.
#include "qemu/osdep.h"

#include "hw/pci/pci.h"
#include "hw/qdev-properties.h"
#include "qapi/error.h"
#include "qapi/visitor.h"
#include "qemu/module.h"
#include "qom/object.h"

#define TYPE_QUILLBEAM_BOARD "quillbeam-board"
OBJECT_DECLARE_SIMPLE_TYPE(QuillbeamBoard, QUILLBEAM_BOARD)

#define BRIDGE_SIZE 512
#define BRIDGE_IO_SIZE 256
#define BOARD_SIZE 256

/* Bridge registers (BAR 0). */
#define REG_BIGEND 0x0c
#define REG_L2PDBELL 0x64 /* local-to-PCI doorbell: write 1 to clear */
#define REG_INTCSR 0x68
#define REG_PCIHIDR 0x70
#define REG_PCIHREV 0x74
#define REG_DMACSR 0xa8 /* both channels' bytes */

#define INTCSR_PCI_EN (1u << 8)
#define INTCSR_DOORBELL_EN (1u << 9)
#define INTCSR_LOCAL_EN (1u << 11)
#define INTCSR_DOORBELL_ACTIVE (1u << 13)
#define INTCSR_LOCAL_ACTIVE (1u << 15)
#define INTCSR_W1C ((1u << 5) | (1u << 7)) /* power management, parity */
#define INTCSR_RO 0xfff0e000u              /* active and cause bits */
#define INTCSR_RESET INTCSR_PCI_EN         /* after a reset: PCI interrupts enabled */
#define DMACSR_START 0x02u
#define DMACSR_CLEAR_IRQ 0x08u
#define DMACSR_DONE 0x10u
#define REG_DMAMODE0 0x80
#define REG_DMAMODE1 0x94
#define DMAMODE_IRQ ((1u << 10) | (1u << 17)) /* done interrupt, routed to INTA# */
#define INTCSR_DMA0_EN (1u << 18)
#define INTCSR_DMA0_ACTIVE (1u << 21)
#define DMACSR_KEEP 0x05u /* enable, abort */

/* Board registers (BAR 2). */
#define QB_CTRL 0x00
#define QB_CTRL_IRQ_EN 0x40
#define QB_CTRL_PEND 0x08
#define QB_INPUT 0x04
#define QB_IRQ_STATUS 0x08
#define QB_WORD_0C 0x0c
#define QB_IRQ_ENABLE 0x10
#define QB_WORD_14 0x14
#define QB_INTERVAL 0x18
#define QB_WORD_1C 0x1c

struct QuillbeamBoard {
  PCIDevice parent_obj;
  MemoryRegion bridge_mmio;
  MemoryRegion bridge_io;
  MemoryRegion board_mmio;
  bool pci23;

  uint32_t bridge[BRIDGE_SIZE / 4];
  uint8_t ctrl;
  uint16_t input;
  uint16_t irq_status;
  uint16_t irq_enable;
  uint16_t held;
  uint32_t word_0c, word_14, interval, word_1c;
  uint32_t resets;
  bool dma_irq[2];  /* a channel's done interrupt, until DMACSR's clear bit */
  bool dma_done[2]; /* a channel's transfer done, until its next start */
};

static hwaddr dmamode_reg(int channel) {
  return channel ? REG_DMAMODE1 : REG_DMAMODE0;
}

static bool local_line(QuillbeamBoard *s) {
  return (s->irq_enable & s->irq_status) != 0 ||
         (s->ctrl & (QB_CTRL_IRQ_EN | QB_CTRL_PEND)) == (QB_CTRL_IRQ_EN | QB_CTRL_PEND);
}

static uint32_t intcsr_value(QuillbeamBoard *s) {
  uint32_t v = s->bridge[REG_INTCSR / 4] & ~INTCSR_RO;
  if (local_line(s)) {
    v |= INTCSR_LOCAL_ACTIVE;
  }
  if (s->bridge[REG_L2PDBELL / 4]) {
    v |= INTCSR_DOORBELL_ACTIVE;
  }
  for (int c = 0; c < 2; c++) {
    if (s->dma_irq[c]) {
      v |= INTCSR_DMA0_ACTIVE << c;
    }
  }
  return v;
}

static bool line_level(QuillbeamBoard *s) {
  uint32_t v = intcsr_value(s);
  if (!(v & INTCSR_PCI_EN)) {
    return false;
  }
  for (int c = 0; c < 2; c++) {
    if (s->dma_irq[c] && (v & (INTCSR_DMA0_EN << c)) &&
        (s->bridge[dmamode_reg(c) / 4] & DMAMODE_IRQ) == DMAMODE_IRQ) {
      return true;
    }
  }
  return ((v & INTCSR_LOCAL_ACTIVE) && (v & INTCSR_LOCAL_EN)) ||
         ((v & INTCSR_DOORBELL_ACTIVE) && (v & INTCSR_DOORBELL_EN));
}

static void update_line(QuillbeamBoard *s) {
  pci_set_irq(PCI_DEVICE(s), line_level(s));
}

/* ---- BAR 0 and BAR 1: the bridge ---------------------------------------- */

static uint32_t bridge_slot_read(QuillbeamBoard *s, hwaddr slot) {
  switch (slot) {
  case REG_INTCSR:
    return intcsr_value(s);
  case REG_PCIHIDR:
    return 0x905610b5;
  case REG_PCIHREV:
    return 0xac;
  case REG_DMACSR: {
    uint32_t v = s->bridge[slot / 4] & ~((uint32_t)DMACSR_CLEAR_IRQ | DMACSR_CLEAR_IRQ << 8);
    for (int c = 0; c < 2; c++) {
      if (s->dma_done[c]) {
        v |= DMACSR_DONE << (8 * c);
      }
    }
    return v;
  }
  default:
    return s->bridge[slot / 4];
  }
}

static void bridge_slot_write(QuillbeamBoard *s, hwaddr slot, uint32_t data, uint32_t mask) {
  uint32_t *r = &s->bridge[slot / 4];
  switch (slot) {
  case REG_INTCSR:
    *r = (*r & ~(mask & ~INTCSR_RO & ~INTCSR_W1C)) | (data & mask & ~INTCSR_RO & ~INTCSR_W1C);
    *r &= ~(data & mask & INTCSR_W1C);
    break;
  case REG_L2PDBELL:
    *r &= ~(data & mask);
    break;
  case REG_PCIHIDR:
  case REG_PCIHREV:
    break;
  case REG_DMACSR:
    /* The clear-interrupt bits act and read 0; done and start are not kept. */
    for (int c = 0; c < 2; c++) {
      if (!((mask >> (8 * c)) & 0xff)) {
        continue;
      }
      uint8_t written = data >> (8 * c);
      if (written & DMACSR_CLEAR_IRQ) {
        s->dma_irq[c] = false;
      }
      if (written & DMACSR_START) {
        s->dma_done[c] = false;
      }
    }
    mask &= (DMACSR_KEEP | DMACSR_KEEP << 8) | 0xffff0000u;
    *r = (*r & ~mask) | (data & mask);
    break;
  default:
    *r = (*r & ~mask) | (data & mask);
    break;
  }
  update_line(s);
}

static uint64_t lanes_read(QuillbeamBoard *s, hwaddr addr, unsigned size,
                           uint32_t (*slot_read)(QuillbeamBoard *, hwaddr)) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; i++) {
    hwaddr at = addr + i;
    uint32_t slot = slot_read(s, at & ~3ull);
    value |= (uint64_t)((slot >> (8 * (at & 3))) & 0xff) << (8 * i);
  }
  return value;
}

static void lanes_write(QuillbeamBoard *s, hwaddr addr, uint64_t value, unsigned size,
                        void (*slot_write)(QuillbeamBoard *, hwaddr, uint32_t, uint32_t)) {
  hwaddr first = addr & ~3ull, last = (addr + size - 1) & ~3ull;
  for (hwaddr slot = first; slot <= last; slot += 4) {
    uint32_t data = 0, mask = 0;
    for (unsigned i = 0; i < size; i++) {
      hwaddr at = addr + i;
      if ((at & ~3ull) != slot) {
        continue;
      }
      data |= (uint32_t)((value >> (8 * i)) & 0xff) << (8 * (at & 3));
      mask |= 0xffu << (8 * (at & 3));
    }
    slot_write(s, slot, data, mask);
  }
}

static uint64_t bridge_read(void *opaque, hwaddr addr, unsigned size) {
  return lanes_read(opaque, addr, size, bridge_slot_read);
}

static void bridge_write(void *opaque, hwaddr addr, uint64_t value, unsigned size) {
  lanes_write(opaque, addr, value, size, bridge_slot_write);
}

static const MemoryRegionOps bridge_ops = {
    .read = bridge_read,
    .write = bridge_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

/* ---- BAR 2: the board ------------------------------------------------------ */

static uint32_t board_slot_read(QuillbeamBoard *s, hwaddr slot) {
  switch (slot) {
  case QB_CTRL:
    return s->ctrl;
  case QB_INPUT:
    return s->input;
  case QB_IRQ_STATUS:
    return s->irq_status;
  case QB_WORD_0C:
    return s->word_0c;
  case QB_IRQ_ENABLE:
    return s->irq_enable;
  case QB_WORD_14:
    return s->word_14;
  case QB_INTERVAL:
    return s->interval;
  case QB_WORD_1C:
    return s->word_1c;
  default:
    return 0;
  }
}

static void merge(uint32_t *r, uint32_t data, uint32_t mask) {
  *r = (*r & ~mask) | (data & mask);
}

static void board_slot_write(QuillbeamBoard *s, hwaddr slot, uint32_t data, uint32_t mask) {
  switch (slot) {
  case QB_CTRL:
    if (mask & 0xff) {
      uint8_t written = data;
      uint8_t pending = s->ctrl & QB_CTRL_PEND & ~written;
      s->ctrl = (written & ~QB_CTRL_PEND) | pending;
    }
    break;
  case QB_IRQ_STATUS:
    s->irq_status &= ~(data & mask & 0xffff);
    s->irq_status |= s->held;
    break;
  case QB_IRQ_ENABLE: {
    uint32_t v = s->irq_enable;
    merge(&v, data, mask & 0xffff);
    s->irq_enable = v;
    break;
  }
  case QB_WORD_0C:
    merge(&s->word_0c, data, mask);
    break;
  case QB_WORD_14:
    merge(&s->word_14, data, mask);
    break;
  case QB_INTERVAL:
    merge(&s->interval, data, mask);
    break;
  case QB_WORD_1C:
    merge(&s->word_1c, data, mask);
    break;
  default:
    break; /* the input word is read only; nothing else decodes */
  }
  update_line(s);
}

static uint64_t board_read(void *opaque, hwaddr addr, unsigned size) {
  return lanes_read(opaque, addr, size, board_slot_read);
}

static void board_write(void *opaque, hwaddr addr, uint64_t value, unsigned size) {
  lanes_write(opaque, addr, value, size, board_slot_write);
}

static const MemoryRegionOps board_ops = {
    .read = board_read,
    .write = board_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

/* ---- outside control ----------------------------------------------------------- */

static void set_u16(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(obj);
  uint16_t value;
  if (!visit_type_uint16(v, name, &value, errp)) {
    return;
  }
  if (!strcmp(name, "raise")) {
    s->irq_status |= value;
  } else if (!strcmp(name, "hold")) {
    s->held = value;
    s->irq_status |= value;
  } else if (!strcmp(name, "input")) {
    s->input = value;
  } else if (!strcmp(name, "doorbell")) {
    s->bridge[REG_L2PDBELL / 4] |= value;
  } else if (!strcmp(name, "dma") && value < 2) {
    /* A transfer on the channel is done; its owner had set the channel up
     * to interrupt the PCI side. */
    s->bridge[dmamode_reg(value) / 4] |= DMAMODE_IRQ;
    s->bridge[REG_INTCSR / 4] |= INTCSR_PCI_EN | (INTCSR_DMA0_EN << value);
    s->dma_done[value] = true;
    s->dma_irq[value] = true;
  }
  update_line(s);
}

static void get_u16(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(obj);
  uint16_t value = 0;
  if (!strcmp(name, "raise")) {
    value = s->irq_status;
  } else if (!strcmp(name, "hold")) {
    value = s->held;
  } else if (!strcmp(name, "input")) {
    value = s->input;
  } else if (!strcmp(name, "doorbell")) {
    value = s->bridge[REG_L2PDBELL / 4];
  }
  visit_type_uint16(v, name, &value, errp);
}

static void set_ctrl_irq(Object *obj, bool value, Error **errp) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(obj);
  if (value) {
    s->ctrl |= QB_CTRL_PEND;
  } else {
    s->ctrl &= ~QB_CTRL_PEND;
  }
  update_line(s);
}

static bool get_ctrl_irq(Object *obj, Error **errp) {
  return (QUILLBEAM_BOARD(obj)->ctrl & QB_CTRL_PEND) != 0;
}

static bool get_line(Object *obj, Error **errp) {
  return line_level(QUILLBEAM_BOARD(obj));
}

/* ---- the device ------------------------------------------------------------------ */

static void quillbeam_reset(DeviceState *dev) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(dev);
  memset(s->bridge, 0, sizeof s->bridge);
  s->bridge[REG_INTCSR / 4] = INTCSR_RESET;
  s->ctrl = 0;
  s->irq_status = s->held;
  s->irq_enable = 0;
  s->word_0c = s->word_14 = s->interval = s->word_1c = 0;
  s->dma_irq[0] = s->dma_irq[1] = false;
  s->dma_done[0] = s->dma_done[1] = false;
  s->resets++;
  update_line(s);
}

static void quillbeam_realize(PCIDevice *pdev, Error **errp) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(pdev);
  uint8_t *conf = pdev->config;

  pci_config_set_interrupt_pin(conf, 1);
  if (!s->pci23) {
    pci_word_test_and_clear_mask(pdev->wmask + PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
  }
  memory_region_init_io(&s->bridge_mmio, OBJECT(s), &bridge_ops, s, "quillbeam-bridge",
                        BRIDGE_SIZE);
  memory_region_init_io(&s->bridge_io, OBJECT(s), &bridge_ops, s, "quillbeam-bridge-io",
                        BRIDGE_IO_SIZE);
  memory_region_init_io(&s->board_mmio, OBJECT(s), &board_ops, s, "quillbeam-board", BOARD_SIZE);
  pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->bridge_mmio);
  pci_register_bar(pdev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->bridge_io);
  pci_register_bar(pdev, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->board_mmio);
}

static void quillbeam_exit(PCIDevice *pdev) {
  pci_set_irq(pdev, 0);
}

static Property quillbeam_properties[] = {
    DEFINE_PROP_BOOL("pci23", QuillbeamBoard, pci23, true),
    DEFINE_PROP_END_OF_LIST(),
};

static void quillbeam_instance_init(Object *obj) {
  QuillbeamBoard *s = QUILLBEAM_BOARD(obj);
  static const char *const words[] = {"raise", "hold", "input", "doorbell", "dma"};
  for (size_t i = 0; i < ARRAY_SIZE(words); i++) {
    object_property_add(obj, words[i], "uint16", get_u16, set_u16, NULL, NULL);
  }
  object_property_add_bool(obj, "ctrl-irq", get_ctrl_irq, set_ctrl_irq);
  object_property_add_bool(obj, "line", get_line, NULL);
  object_property_add_uint32_ptr(obj, "resets", &s->resets, OBJ_PROP_FLAG_READ);
}

static void quillbeam_class_init(ObjectClass *klass, void *data) {
  DeviceClass *dc = DEVICE_CLASS(klass);
  PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

  k->realize = quillbeam_realize;
  k->exit = quillbeam_exit;
  k->vendor_id = 0x10b5;
  k->device_id = 0x9056;
  k->revision = 0xac;
  k->subsystem_vendor_id = 0x10b5;
  k->subsystem_id = 0x3460;
  k->class_id = 0x0680;
  dc->reset = quillbeam_reset;
  dc->desc = "QUILLBEAM digital I/O board (PLX PCI 9056)";
  dc->hotpluggable = true;
  device_class_set_props(dc, quillbeam_properties);
  set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo quillbeam_info = {
    .name = TYPE_QUILLBEAM_BOARD,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(QuillbeamBoard),
    .instance_init = quillbeam_instance_init,
    .class_init = quillbeam_class_init,
    .interfaces = (InterfaceInfo[]){{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}},
};

static void quillbeam_register_types(void) {
  type_register_static(&quillbeam_info);
}

type_init(quillbeam_register_types)
