// Physical address space: model regions behind ioremap cookies, the
// accessors' byte order, RAM placeholders and the linear map.
#include <fstream>
#include <map>
#include <sstream>
#include "core_test_env.h"
#include "kern/io.h"

namespace {

constexpr phys_addr_t model_base = 0xFC0000000ull;

// A tiny register file that logs what the CPU does.
class TestRegs : public MmioRegion {
public:
    std::map<u64, u64> regs;
    std::vector<std::string> log;
    u64 mmio_read(u64 off, unsigned size) override {
        log.push_back("R " + std::to_string(off) + " " + std::to_string(size));
        return regs[off];
    }
    void mmio_write(u64 off, unsigned size, u64 val) override {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "W %llu %u 0x%llx", (unsigned long long)off, size, (unsigned long long)val);
        log.push_back(buf);
        regs[off] = val;
    }
    std::string mmio_name() const override { return "testregs"; }
};

class CorePhys : public CoreEnv {
protected:
    void SetUp() override {
        CoreEnv::SetUp();
        phys_map_mmio(model_base, 0x1000, &regs);
    }
    void TearDown() override {
        phys_unmap_mmio(model_base);
        CoreEnv::TearDown();
    }
    TestRegs regs;
};

// The protection of the host mapping that holds `p`, from /proc/self/maps.
std::string host_protection(const volatile void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        uintptr_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uintptr_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (a >= lo && a < hi) return perms;
    }
    return "unmapped";
}

TEST_F(CorePhys, CookieRoutesToTheModelWithTheCpuByteOrder) {
    auto* p = static_cast<u8 __iomem*>(ioremap(model_base + 0x100, 0x20));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_ioremap_cookie(p + 4));
    EXPECT_EQ(iomem_to_phys(p + 4), model_base + 0x104);

    out_be32(p + 4, 0x11223344);
    out_le32(p + 8, 0x11223344);
    out_be16(p + 0xC, 0xABCD);
    out_8(p + 0xF, 0x5A);
    EXPECT_EQ(regs.log, (std::vector<std::string>{"W 260 4 0x11223344", "W 264 4 0x44332211", "W 268 2 0xabcd",
                                                   "W 271 1 0x5a"}));
    regs.regs[0x110] = 0xA1B2C3D4;
    EXPECT_EQ(in_be32(p + 0x10), 0xA1B2C3D4u);
    EXPECT_EQ(in_le32(p + 0x10), 0xD4C3B2A1u);
    EXPECT_EQ(readl(p + 0x10), 0xD4C3B2A1u);
    setbits32(p + 0x10, 0x0000000F);
    EXPECT_EQ(regs.regs[0x110], 0xA1B2C3DFu);
    clrsetbits_be32(p + 0x10, 0xFF000000, 0x01000000);
    EXPECT_EQ(regs.regs[0x110], 0x01B2C3DFu);
    iounmap(p);
}

TEST_F(CorePhys, CookieIsNeverAccessibleMemory) {
    // A driver that dereferences a cookie instead of using the accessors
    // faults: the cookie range is reserved without any access right.
    auto* p = static_cast<u8 __iomem*>(ioremap(model_base, 0x1000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host_protection(p), "---p");
    EXPECT_FALSE(virt_is_ram(p));
    iounmap(p);
}

TEST_F(CorePhys, StaleCookieIsAnOops) {
    auto* p = static_cast<u8 __iomem*>(ioremap(model_base, 0x100));
    iounmap(p);
    EXPECT_EQ(stop_of([&] { in_be32(p); }), "panic");
    EXPECT_GE(bug_count(), 1);
    bug_count_reset();
}

// A cookie used once and then left behind by a change of the maps: the
// next access goes where the maps say now (the new model at the same
// address, all ones past the model's end, an oops once unmapped), never to
// where the earlier access went.
TEST_F(CorePhys, AccessesFollowTheMapsAfterUse) {
    auto* p = static_cast<u8 __iomem*>(ioremap(model_base, 0x100));
    out_be32(p, 1);
    phys_unmap_mmio(model_base);
    TestRegs other;
    phys_map_mmio(model_base, 0x1000, &other);
    other.regs[0] = 0x2222;
    EXPECT_EQ(in_be32(p), 0x2222u);
    phys_unmap_mmio(model_base);
    phys_map_mmio(model_base, 0x1000, &regs);
    EXPECT_EQ(regs.log, (std::vector<std::string>{"W 0 4 0x1"}));
    EXPECT_EQ(other.log, (std::vector<std::string>{"R 0 4"}));

    // A mapping across the model's end: the last register, then nothing.
    auto* edge = static_cast<u8 __iomem*>(ioremap(model_base + 0xFFC, 8));
    regs.regs[0xFFC] = 0x3333;
    EXPECT_EQ(in_be32(edge), 0x3333u);
    EXPECT_EQ(in_be32(edge + 4), 0xFFFFFFFFu);
    EXPECT_TRUE(log_contains("bus error"));
    iounmap(edge);

    iounmap(p);
    EXPECT_EQ(stop_of([&] { in_be32(p); }), "panic");
    EXPECT_GE(bug_count(), 1);
    bug_count_reset();
}

TEST_F(CorePhys, RamPlaceholderIsOrdinaryBigEndianMemory) {
    // Stands in for registers until a driver maps the real block.
    u8 block[16] = {};
    out_be32(block + 4, 0xA1B2C3D4);
    EXPECT_EQ(block[4], 0xA1);
    EXPECT_EQ(block[7], 0xD4);
    EXPECT_EQ(in_be32(block + 4), 0xA1B2C3D4u);
    EXPECT_EQ(in_le32(block + 4), 0xD4C3B2A1u);
    out_le16(block, 0x1234);
    EXPECT_EQ(block[0], 0x34);
    EXPECT_EQ(in_be16(block), 0x3412);
    EXPECT_TRUE(regs.log.empty());
}

TEST_F(CorePhys, LinearMapAndRamThroughCookies) {
    u8* va = static_cast<u8*>(phys_to_virt(0x200000));
    EXPECT_EQ(virt_to_phys(va + 3), 0x200003u);
    EXPECT_EQ(virt_to_kaddr(va), 0xC0200000u);
    auto* p = static_cast<u8 __iomem*>(ioremap(0x200000, 0x10));
    out_be32(p, 0xCAFEF00D);
    EXPECT_EQ(be32_load(va), 0xCAFEF00Du);
    iounmap(p);
    EXPECT_TRUE(phys_is_ram(ram_bytes - 4, 4));
    EXPECT_FALSE(phys_is_ram(ram_bytes - 4, 8));
    int on_host_stack = 0;
    EXPECT_EQ(stop_of([&] { virt_to_phys(&on_host_stack); }), "panic");
    bug_count_reset();
}

TEST_F(CorePhys, BusErrorReadsAllOnes) {
    EXPECT_EQ(phys_read_val(0xF00000000ull, 4), 0xFFFFFFFFu);
    EXPECT_TRUE(log_contains("bus error"));
    u8 buf[8];
    EXPECT_FALSE(phys_read(0xF00000000ull, buf, sizeof buf));
    EXPECT_TRUE(phys_is_mmio(model_base + 0xFFF));
    EXPECT_FALSE(phys_is_mmio(model_base + 0x1000));
}

TEST_F(CorePhys, BlockCopiesAndByteViews) {
    auto* p = static_cast<u8 __iomem*>(ioremap(model_base, 0x100));
    const u8 src[6] = {1, 2, 3, 4, 5, 6};
    memcpy_toio(p + 0x20, src, sizeof src);
    EXPECT_EQ(regs.regs[0x20], 0x01020304u);   // one word, then bytes
    EXPECT_EQ(regs.regs[0x24], 5u);
    EXPECT_EQ(regs.regs[0x25], 6u);
    u8 back[6] = {};
    memcpy_fromio(back, p + 0x20, sizeof back);
    EXPECT_EQ(0, std::memcmp(src, back, sizeof src));
    u8 raw[4];
    ASSERT_TRUE(phys_read(model_base + 0x20, raw, 4));
    EXPECT_EQ(be32_load(raw), 0x01020304u);
    iounmap(p);
}

TEST_F(CorePhys, MappingsAreInventoryAndFaultInjectable) {
    Inventory before = inventory_snapshot();
    void __iomem* p = ioremap(model_base + 0x40, 0x10);
    EXPECT_NE(inventory_diff(before, inventory_snapshot()).find("ioremap: 0xfc0000040"), std::string::npos);
    iounmap(p);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    fault_inject("ioremap", 1);
    EXPECT_EQ(ioremap(model_base, 4), nullptr);
    p = ioremap(model_base, 4);
    EXPECT_NE(p, nullptr);
    iounmap(p);
}

TEST_F(CorePhys, BarriersCountAndSvr) {
    unsigned long n = barrier_count();
    ppc_sync();
    isync();
    eieio();
    EXPECT_EQ(barrier_count(), n + 3);
    set_svr(0x85280010);
    EXPECT_EQ(mfspr_svr(), 0x85280010u);
}

}  // namespace
