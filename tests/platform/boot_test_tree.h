// A small device tree for boot tests, written with libfdt's sequential
// writer, and the helpers that place it in card RAM and boot from it.
#pragma once
#include <libfdt.h>

#include <string>
#include <utility>
#include <vector>

#include "kern/io.h"
#include "kern/types.h"

// Builds a flattened device tree in memory and copies it into physical RAM for a boot test. The
// spec's defaults describe a complete 64 MB board, and a zero address, size or limit leaves its
// property out. build_boot_tree writes the reservation map first, then the nodes, then finishes
// the blob, as the sequential writer demands. place_boot_tree copies the result to its address.
struct BootTreeSpec {
    std::string compatible = "fx,testboard";
    std::string model = "fx test board";
    std::string bootargs = "console=ttyS0 fxearly=7 fxsetup=abc";
    std::vector<std::pair<u64, u64>> rsvmap = {{0x00C00000, 0x1000}};
    u64 memory = 64ull << 20;
    u64 crash_base = 0, crash_size = 0, memory_limit = 0;
    u32 initrd_start = 0, initrd_end = 0;
    bool legacy_rsvmap = false;   // rewrite the map as 32-bit pairs
};

// Lies at 16 MB, so spec.memory must reach beyond that. The legacy map also records this address
// as the blob's own, whatever address place_boot_tree is given.
constexpr phys_addr_t boot_tree_phys = 0x01000000;

inline void fdt_u32(void* fdt, const char* name, u32 v) { fdt_property_u32(fdt, name, v); }

inline std::vector<u8> build_boot_tree(const BootTreeSpec& s) {
    std::vector<u8> buf(16384);
    void* fdt = buf.data();
    fdt_create(fdt, int(buf.size()));
    if (s.legacy_rsvmap) {
        // Room for the legacy pairs (written over these below).
        for (u64 i = 1; i <= 3; i++) fdt_add_reservemap_entry(fdt, i << 20, 1);
    } else {
        for (auto [base, size] : s.rsvmap) fdt_add_reservemap_entry(fdt, base, size);
    }
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    fdt_property_string(fdt, "compatible", s.compatible.c_str());
    fdt_property_string(fdt, "model", s.model.c_str());
    fdt_u32(fdt, "#address-cells", 2);
    fdt_u32(fdt, "#size-cells", 2);
    fdt_begin_node(fdt, "chosen");
    fdt_property_string(fdt, "bootargs", s.bootargs.c_str());
    if (s.memory_limit) fdt_u32(fdt, "linux,memory-limit", u32(s.memory_limit));
    if (s.crash_base) fdt_u32(fdt, "linux,crashkernel-base", u32(s.crash_base));
    if (s.crash_size) fdt_u32(fdt, "linux,crashkernel-size", u32(s.crash_size));
    // initrd_start decides for both properties; an end without a start is ignored.
    if (s.initrd_start) {
        fdt_u32(fdt, "linux,initrd-start", s.initrd_start);
        fdt_u32(fdt, "linux,initrd-end", s.initrd_end);
    }
    fdt_end_node(fdt);
    fdt_begin_node(fdt, "cpus");
    fdt_u32(fdt, "#address-cells", 1);
    fdt_u32(fdt, "#size-cells", 0);
    fdt_begin_node(fdt, "cpu@0");
    fdt_property_string(fdt, "device_type", "cpu");
    fdt_u32(fdt, "reg", 0);
    fdt_u32(fdt, "timebase-frequency", 75000000);
    fdt_u32(fdt, "clock-frequency", 1400000000);
    fdt_end_node(fdt);
    fdt_end_node(fdt);
    fdt_begin_node(fdt, "memory");
    fdt_property_string(fdt, "device_type", "memory");
    // Two address cells and two size cells make 16 bytes: the base in the first eight, the size in
    // the rest.
    u8 reg[16];
    be64_store(reg, 0);
    be64_store(reg + 8, s.memory);
    fdt_property(fdt, "reg", reg, sizeof reg);
    fdt_end_node(fdt);
    fdt_end_node(fdt);
    fdt_finish(fdt);
    // Trims the work buffer to the finished blob. This has to come before the legacy map, which
    // stores buf.size() as the blob's length.
    buf.resize(fdt_totalsize(fdt));
    if (s.legacy_rsvmap) {
        // Old kexec tools: pairs of 32-bit words, the blob's own entry among them.
        u8* map = buf.data() + fdt_off_mem_rsvmap(buf.data());
        // Eight words take 32 bytes, and the three placeholder entries of 16 bytes each leave room
        // for them. The final pair of zeros ends the map.
        const u32 words[] = {0x00C00000, 0x1000, u32(boot_tree_phys), u32(buf.size()), 0x00D00000, 0x2000, 0, 0};
        for (size_t i = 0; i < std::size(words); i++) be32_store(map + 4 * i, words[i]);
    }
    return buf;
}

inline void place_boot_tree(const std::vector<u8>& blob, phys_addr_t at = boot_tree_phys) {
    phys_write(at, blob.data(), blob.size());
}
