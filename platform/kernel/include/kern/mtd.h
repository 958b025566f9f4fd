// Memory technology devices: flash chips and their partitions, /proc/mtd,
// the /dev/mtdN character devices, and the physmap flash driver.
#pragma once
#include <string>
#include "kern/types.h"

constexpr u8 MTD_ABSENT = 0;
constexpr u8 MTD_RAM = 1;
constexpr u8 MTD_ROM = 2;
constexpr u8 MTD_NORFLASH = 3;

constexpr u32 MTD_WRITEABLE = 0x400;       // the device may be written and erased
constexpr u32 MTD_BIT_WRITEABLE = 0x800;   // single bits can be cleared
constexpr u32 MTD_CAP_NORFLASH = MTD_WRITEABLE | MTD_BIT_WRITEABLE;

constexpr int MAX_MTD_DEVICES = 32;
constexpr unsigned MTD_CHAR_MAJOR = 90;    // /dev/mtdN is minor 2N

struct mtd_info;
constexpr u8 MTD_ERASE_DONE = 0x08;
constexpr u8 MTD_ERASE_FAILED = 0x10;
struct erase_info {
    mtd_info* mtd = nullptr;
    u64 addr = 0;
    u64 len = 0;
    u8 state = 0;
    void (*callback)(erase_info*) = nullptr;
};

struct module;
struct mtd_info {
    u8 type = MTD_ABSENT;
    u32 flags = 0;
    u64 size = 0;
    u32 erasesize = 0;
    u32 writesize = 1;
    const char* name = nullptr;
    int index = -1;                      // set by add_mtd_device
    // 0 or a negative errno; *retlen gets the bytes done.
    int (*read)(mtd_info* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) = nullptr;
    int (*write)(mtd_info* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) = nullptr;
    int (*erase)(mtd_info* mtd, erase_info* instr) = nullptr;
    void* priv = nullptr;
    module* owner = nullptr;
    int usecount = 0;
};

// Bounds-checked calls through a device (-EINVAL past its end; a device
// without MTD_WRITEABLE refuses write and erase with -EROFS).
int mtd_read(mtd_info* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
int mtd_write(mtd_info* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int mtd_erase(mtd_info* mtd, erase_info* instr);

// Registers a device as mtdN (lowest free N) with its /dev/mtdN node.
// 0 or -ENFILE when every number is taken.  fault: "add_mtd_device"
int add_mtd_device(mtd_info* mtd);
int del_mtd_device(mtd_info* mtd);       // -EBUSY while in use
// A counted reference by number (mtd == nullptr) or to a given device;
// ERR_PTR(-ENODEV) when there is none.
mtd_info* get_mtd_device(mtd_info* mtd, int num);
void put_mtd_device(mtd_info* mtd);
mtd_info* mtd_by_index(int num);         // no reference taken; nullptr when free

// ---- Partitions ---------------------------------------------------------------
struct mtd_partition {
    const char* name;
    u64 size;
    u64 offset;
    u32 mask_flags;     // flags taken away from the master's (MTD_WRITEABLE: read-only)
};
// Registers one device per partition (the master itself is not registered).
int add_mtd_partitions(mtd_info* master, const mtd_partition* parts, int nbparts);
int del_mtd_partitions(mtd_info* master);

// ---- Mapped flash (physmap) -------------------------------------------------
struct map_info {
    const char* name = nullptr;
    u64 size = 0;
    int bankwidth = 0;
    phys_addr_t phys = 0;
    void __iomem* virt = nullptr;
    void (*set_vpp)(map_info* map, int on) = nullptr;   // called around program and erase
};

// The board declares its flash at arch level; the physmap driver probes it
// and registers the chip (or its partitions) at device level.
//
// The chip's command protocol (16-bit bus): a word program writes 0x0040
// then the data word to the same address; a block erase writes 0x0020 then
// 0x00D0 to any address inside the block; 0x00FF returns to read mode.
// Programming can only clear bits; an erased block reads 0xFF.
void physmap_configure(phys_addr_t addr, u64 size, int bankwidth, void (*set_vpp)(map_info* map, int on));
void physmap_set_partitions(const mtd_partition* parts, int num_parts);
constexpr u32 PHYSMAP_ERASE_SIZE = 0x20000;   // 128 KiB blocks
namespace nor_cmd {
constexpr u16 program = 0x0040;
constexpr u16 erase_setup = 0x0020;
constexpr u16 erase_confirm = 0x00D0;
constexpr u16 read_array = 0x00FF;
}  // namespace nor_cmd
