// The register commands: REG_READ, REG_WRITE and REG_MOD name a register of
// one of the board's regions by a 32-bit register id, and the id is checked
// against the board's regions before anything is touched. Also the field
// access that the board commands build on.
//
// Register id: region in bits 0-2 (0-5 the BAR regions, 6 configuration
// space, 7 refused), access size minus 1 in bits 3-4, byte offset in bits
// 5-20; bits 21-31 must be 0.
#include <cstddef>
#include <cstring>

#include "common/qor.h"
#include "os/os_dev.h"

namespace {

constexpr std::uint32_t REG_ID_RESERVED = 0xFFC00000; // bits 22-31
constexpr std::uint32_t REG_ID_ENCODING = 0x003FFFFF; // bits 0-21: bit 21 shows as a mismatch
constexpr std::uint32_t REGION_BARS = 6;              // regions 0-5 are the BARs
constexpr std::uint32_t REGION_REFUSED = 7;

constexpr std::uint32_t CONFIG_SPACE_SIZE = 256;
// Three-byte configuration reads are built from aligned 32-bit words; these
// are the last offsets each alignment is served at.
constexpr std::uint32_t CONFIG_3_ONE_WORD_LAST = 252;  // offset mod 4 of 0 or 1: one word
constexpr std::uint32_t CONFIG_3_TWO_WORDS_LAST = 248; // offset mod 4 of 2 or 3: two words
constexpr std::uint32_t BYTE_MASK_24 = 0x00FFFFFF;

// Configuration space seen as a region: 256 bytes that can be read but are
// never mapped, never I/O and never writable.
constexpr bar_rec config_region = {.index = 0,
                                   .offset = 0,
                                   .raw = 0,
                                   .flag_bits = 0,
                                   .io = 0,
                                   .phys = 0,
                                   .size = CONFIG_SPACE_SIZE,
                                   .writable = 0,
                                   .mapped = 0,
                                   .vaddr = nullptr,
                                   .dev = nullptr};

// A register id decoded against the board's regions.
struct reg_desc {
  std::uint32_t id;
  std::uint32_t region_number;
  std::uint32_t size;   // 1 to 4 bytes
  std::uint32_t offset; // 16 bits; bit 21 of the id is lost here
  volatile void *address;
  const bar_rec *region;
  device_rec *device;
};

// The five checks, in order; the first that fails says why, once.
int _reg_validate(const reg_desc &desc) {
  const unsigned long id = desc.id;
  if (desc.id & REG_ID_RESERVED) {
    os_line<os_site::reg_definition_bits>(id);
    return -QUILLBEAM_EINVAL;
  }
  const std::uint32_t encoded = QUILLBEAM_REG_ID(desc.region_number, desc.size, desc.offset);
  if ((encoded & REG_ID_ENCODING) != (desc.id & REG_ID_ENCODING)) {
    os_line<os_site::reg_default_encoding>(id);
    return -QUILLBEAM_EINVAL;
  }
  const bar_rec &region = *desc.region;
  if (region.size == 0 ||
      (desc.region_number < REGION_BARS && region.io == 0 && region.mapped == 0)) {
    os_line<os_site::reg_region_inaccessible>(id);
    return -QUILLBEAM_EINVAL;
  }
  if (desc.offset + desc.size - 1 >= region.size) {
    os_line<os_site::reg_beyond_region>(id);
    return -QUILLBEAM_EINVAL;
  }
  if ((desc.size == 2 && (desc.offset & 1u) != 0) || (desc.size == 4 && (desc.offset & 3u) != 0)) {
    os_line<os_site::reg_size_alignment>(id);
    return -QUILLBEAM_EINVAL;
  }
  return 0;
}

// Decodes and validates an id. Region 7 is refused before any check, and
// without a word.
int reg_decode(device_rec *rec, std::uint32_t id, reg_desc *desc) {
  desc->id = id;
  desc->region_number = QUILLBEAM_REG_REGION_OF(id);
  if (desc->region_number == REGION_REFUSED) return -QUILLBEAM_EINVAL;
  desc->size = QUILLBEAM_REG_SIZE_OF(id);
  desc->offset = QUILLBEAM_REG_OFFSET_OF(id);
  desc->region =
      desc->region_number < REGION_BARS ? &rec->bar[desc->region_number] : &config_region;
  desc->device = rec;
  desc->address = nullptr;
  const int result = _reg_validate(*desc);
  if (result != 0) return result;
  // Only a validated offset is applied to the mapping. Id 0 names the first
  // byte of region 0 and is never accessed: its reads give the fill value.
  if (desc->region->vaddr && id != 0)
    desc->address = static_cast<unsigned char *>(desc->region->vaddr) + desc->offset;
  return 0;
}

int mem_read(const reg_desc &desc, std::uint32_t *value) {
  if (desc.region->io) return -QUILLBEAM_EINVAL;
  switch (desc.size) {
  case 1:
    *value = os_reg_mem_read_u8(desc.device, desc.address);
    return 0;
  case 2:
    *value = os_reg_mem_read_u16(desc.device, desc.address);
    return 0;
  case 4:
    *value = os_reg_mem_read_u32(desc.device, desc.address);
    return 0;
  default:
    return -QUILLBEAM_EINVAL;
  }
}

// Three bytes of configuration space from the aligned words that hold
// them; each word is its own locked read.
int config_read_3(const reg_desc &desc, std::uint32_t *value) {
  device_rec *rec = desc.device;
  const std::uint32_t o = desc.offset;
  switch (o % 4u) {
  case 0:
    if (o > CONFIG_3_ONE_WORD_LAST) break;
    *value = os_reg_pci_read_u32(rec, os_lock::take, o) & BYTE_MASK_24;
    return 0;
  case 1:
    if (o > CONFIG_3_ONE_WORD_LAST) break;
    *value = os_reg_pci_read_u32(rec, os_lock::take, o - 1) >> 8;
    return 0;
  case 2:
    if (o > CONFIG_3_TWO_WORDS_LAST) break;
    *value = os_reg_pci_read_u32(rec, os_lock::take, o - 2) >> 16;
    *value |= (os_reg_pci_read_u32(rec, os_lock::take, o + 2) & 0xFFu) << 16;
    return 0;
  default:
    if (o > CONFIG_3_TWO_WORDS_LAST) break;
    *value = os_reg_pci_read_u32(rec, os_lock::take, o - 3) >> 24;
    *value |= (os_reg_pci_read_u32(rec, os_lock::take, o + 1) & 0xFFFFu) << 8;
    return 0;
  }
  *value = 0;
  return -QUILLBEAM_EINVAL;
}

int config_read(const reg_desc &desc, std::uint32_t *value) {
  switch (desc.size) {
  case 1:
    *value = os_reg_pci_read_u8(desc.device, os_lock::take, desc.offset);
    return 0;
  case 2:
    *value = os_reg_pci_read_u16(desc.device, os_lock::take, desc.offset);
    return 0;
  case 4:
    *value = os_reg_pci_read_u32(desc.device, os_lock::take, desc.offset);
    return 0;
  default:
    return config_read_3(desc, value);
  }
}

// REG_WRITE and REG_MOD: only writable memory regions, only whole widths.
int reg_store(device_rec *rec, void *arg, bool modify) {
  quillbeam_reg_rec r;
  std::memcpy(&r, arg, sizeof r);
  reg_desc desc;
  const int result = reg_decode(rec, r.id, &desc);
  if (result != 0) return result;
  if (desc.region_number >= REGION_BARS || !desc.region->writable || desc.region->io)
    return -QUILLBEAM_EINVAL;
  switch (desc.size) {
  case 1:
    if (modify)
      os_reg_mem_mod_u8(rec, desc.address, static_cast<std::uint8_t>(r.value),
                        static_cast<std::uint8_t>(r.mask));
    else
      os_reg_mem_write_u8(rec, desc.address, static_cast<std::uint8_t>(r.value));
    return 0;
  case 2:
    if (modify)
      os_reg_mem_mod_u16(rec, desc.address, static_cast<std::uint16_t>(r.value),
                         static_cast<std::uint16_t>(r.mask));
    else
      os_reg_mem_write_u16(rec, desc.address, static_cast<std::uint16_t>(r.value));
    return 0;
  case 4:
    if (modify)
      os_reg_mem_mod_u32(rec, desc.address, r.value, r.mask);
    else
      os_reg_mem_write_u32(rec, desc.address, r.value);
    return 0;
  default:
    return -QUILLBEAM_EINVAL;
  }
}

} // namespace

int qor_reg_read(device_rec *rec, void *arg) {
  quillbeam_reg_rec r;
  std::memcpy(&r, arg, sizeof r);
  reg_desc desc;
  int result = reg_decode(rec, r.id, &desc);
  if (result != 0) return result;
  std::uint32_t value = 0;
  result = desc.region_number < REGION_BARS ? mem_read(desc, &value) : config_read(desc, &value);
  if (result != 0) return result;
  // Only the value field changes; the caller sees it through the copy out.
  std::memcpy(static_cast<unsigned char *>(arg) + offsetof(quillbeam_reg_rec, value), &value,
              sizeof value);
  return 0;
}

int qor_reg_write(device_rec *rec, void *arg) {
  return reg_store(rec, arg, false);
}

int qor_reg_mod(device_rec *rec, void *arg) {
  return reg_store(rec, arg, true);
}

int qor_reg_field_rw(device_rec *rec, std::int32_t *arg, std::int32_t minimum, std::int32_t maximum,
                     volatile void *address, int high_bit, int low_bit) {
  const std::uint32_t mask = (0xFFFFFFFFu << low_bit) & (0xFFFFFFFFu >> (31 - high_bit));
  const std::int32_t a = *arg;
  if (a != -1) {
    if (a < minimum || a > maximum) return -QUILLBEAM_EINVAL;
    os_reg_mem_mod_u32(rec, address, static_cast<std::uint32_t>(a) << low_bit, mask);
  }
  // Read back after a write too: the caller learns what the register holds.
  *arg = static_cast<std::int32_t>((os_reg_mem_read_u32(rec, address) & mask) >> low_bit);
  return 0;
}
