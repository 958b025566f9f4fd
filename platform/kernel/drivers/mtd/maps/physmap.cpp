// The physmap driver: a NOR flash chip mapped at a fixed physical address,
// declared by the board and registered at device level.
#include <algorithm>
#include <cstring>
#include <vector>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/mtd.h"
#include "kern/printk.h"

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct physmap_state {
    map_info physmap_map{};
    bool physmap_configured = false;
    std::vector<mtd_partition> physmap_parts;
    mtd_info physmap_mtd{};
    resource* physmap_res = nullptr;
};
physmap_state st;
}  // namespace

void physmap_configure(phys_addr_t addr, u64 size, int bankwidth, void (*set_vpp)(map_info*, int)) {
    st.physmap_map = map_info{};
    st.physmap_map.name = "physmap-flash.0";
    st.physmap_map.phys = addr;
    st.physmap_map.size = size;
    st.physmap_map.bankwidth = bankwidth;
    st.physmap_map.set_vpp = set_vpp;
    st.physmap_configured = true;
}

void physmap_set_partitions(const mtd_partition* parts, int num_parts) {
    st.physmap_parts.assign(parts, parts + num_parts);
}

static u8 __iomem* flash_at(map_info* map, u64 off) { return static_cast<u8 __iomem*>(map->virt) + off; }

static void vpp(map_info* map, int on) {
    if (map->set_vpp) map->set_vpp(map, on);
}

static int physmap_read(mtd_info* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    map_info* map = static_cast<map_info*>(mtd->priv);
    memcpy_fromio(buf, flash_at(map, u64(from)), len);
    *retlen = len;
    return 0;
}

// Programs whole bus words; a byte outside the request is programmed as
// 0xFF, which leaves it as it was.
static int physmap_write(mtd_info* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    map_info* map = static_cast<map_info*>(mtd->priv);
    u64 start = u64(to), end = start + len;
    vpp(map, 1);
    for (u64 w = start & ~1ull; w < end; w += 2) {
        u8 b[2] = {0xFF, 0xFF};
        for (int i = 0; i < 2; i++)
            if (w + i >= start && w + i < end) b[i] = buf[w + i - start];
        out_be16(flash_at(map, w), nor_cmd::program);
        out_be16(flash_at(map, w), be16_load(b));
    }
    out_be16(flash_at(map, start & ~1ull), nor_cmd::read_array);
    vpp(map, 0);
    *retlen = len;
    return 0;
}

static int physmap_erase(mtd_info* mtd, erase_info* instr) {
    map_info* map = static_cast<map_info*>(mtd->priv);
    if (instr->addr % mtd->erasesize || instr->len % mtd->erasesize) return -EINVAL;
    vpp(map, 1);
    for (u64 a = instr->addr; a < instr->addr + instr->len; a += mtd->erasesize) {
        out_be16(flash_at(map, a), nor_cmd::erase_setup);
        out_be16(flash_at(map, a), nor_cmd::erase_confirm);
    }
    out_be16(flash_at(map, instr->addr), nor_cmd::read_array);
    vpp(map, 0);
    instr->state = MTD_ERASE_DONE;
    if (instr->callback) instr->callback(instr);
    return 0;
}

static int physmap_flash_init() {
    if (!st.physmap_configured) return 0;
    map_info* map = &st.physmap_map;
    printk(KERN_NOTICE "physmap platform flash device: %.8llx at %.8llx\n", (unsigned long long)map->size,
           (unsigned long long)map->phys);
    st.physmap_res = request_mem_region(map->phys, map->size, map->name);
    if (!st.physmap_res) {
        printk(KERN_ERR "physmap-flash: could not reserve memory region\n");
        return -ENOMEM;
    }
    map->virt = ioremap(map->phys, static_cast<unsigned long>(map->size));
    if (!map->virt) {
        printk(KERN_ERR "physmap-flash: failed to ioremap flash region\n");
        release_mem_region(map->phys, map->size);
        st.physmap_res = nullptr;
        return -EIO;
    }
    st.physmap_mtd = mtd_info{};
    st.physmap_mtd.type = MTD_NORFLASH;
    st.physmap_mtd.flags = MTD_CAP_NORFLASH;
    st.physmap_mtd.size = map->size;
    st.physmap_mtd.erasesize = PHYSMAP_ERASE_SIZE;
    st.physmap_mtd.writesize = 1;
    st.physmap_mtd.name = map->name;
    st.physmap_mtd.read = physmap_read;
    st.physmap_mtd.write = physmap_write;
    st.physmap_mtd.erase = physmap_erase;
    st.physmap_mtd.priv = map;
    int ret = st.physmap_parts.empty()
                  ? add_mtd_device(&st.physmap_mtd)
                  : add_mtd_partitions(&st.physmap_mtd, st.physmap_parts.data(), int(st.physmap_parts.size()));
    if (ret) {
        iounmap(map->virt);
        map->virt = nullptr;
        release_mem_region(map->phys, map->size);
        st.physmap_res = nullptr;
    }
    return ret;
}
device_initcall(physmap_flash_init);

static void physmap_reset() {
    st = {};
}
kernel_reset_hook(physmap_reset);
