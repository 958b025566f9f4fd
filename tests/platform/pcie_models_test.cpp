// The PCIe hardware models at the register level: configuration cycles
// through a controller's address/data pair, routing by the bridges' bus
// numbers, link and slot registers of the switch ports, MSI, the I/O
// FPGA's BAR 0 onto the CPLD registers, outbound windows and errors.
#include <gtest/gtest.h>
#include "hw/cpld.h"
#include "hw/pcie.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/pci.h"

namespace {

class PcieModels : public ::testing::Test {
protected:
    void attach(BoardVariant v) {
        kernel_reset();
        phys_set_ram_size(64ull << 20);
        pcie_models_attach(v);
    }
    void SetUp() override { attach(BoardVariant::spire); }
    void TearDown() override {
        pcie_models_detach();
        kernel_reset();
    }
    // A raw cycle as the CPU makes it: address word big-endian, data little-endian.
    static u32 addr_word(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
        return 0x80000000u | ((reg & 0xF00) << 16) | bus << 16 | (dev & 0x1F) << 11 | (fn & 7) << 8 | (reg & 0xFC);
    }
    u32 cfg_read(phys_addr_t ctrl, unsigned bus, unsigned dev, unsigned reg) {
        phys_write_val(ctrl + pex_reg::cfg_addr, 4, addr_word(bus, dev, 0, reg));
        return __builtin_bswap32(u32(phys_read_val(ctrl + pex_reg::cfg_data, 4)));
    }
    void cfg_write(phys_addr_t ctrl, unsigned bus, unsigned dev, unsigned reg, u32 v) {
        phys_write_val(ctrl + pex_reg::cfg_addr, 4, addr_word(bus, dev, 0, reg));
        phys_write_val(ctrl + pex_reg::cfg_data, 4, __builtin_bswap32(v));
    }
    // Bus numbers as the kernel's scan gives them on controller 2.
    void number_buses(unsigned sub) {
        cfg_write(PCIE2_REGS, 0, 0, PCI_PRIMARY_BUS, 5 | 6 << 8 | sub << 16);
        cfg_write(PCIE2_REGS, 6, 0, PCI_PRIMARY_BUS, 6 | 7 << 8 | sub << 16);
    }
    void number_port(unsigned dev, unsigned bus) { cfg_write(PCIE2_REGS, 7, dev, PCI_PRIMARY_BUS, 7 | bus << 8 | bus << 16); }
};

TEST_F(PcieModels, ConfigDataIsLittleEndianByteLanes) {
    PcieFunction* root = pcie_controller(2)->root();
    u32 id = root->raw32(PCI_VENDOR_ID);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 0, 0, PCI_VENDOR_ID), id);
    // A byte read at data + 2 is configuration byte 2: the device id's low byte.
    phys_write_val(PCIE2_REGS + pex_reg::cfg_addr, 4, addr_word(0, 0, 0, 0));
    EXPECT_EQ(phys_read_val(PCIE2_REGS + pex_reg::cfg_data + 2, 1), (id >> 16) & 0xFF);
    // A 16-bit read at data + 2 crosses as big-endian bytes 2, 3.
    EXPECT_EQ(phys_read_val(PCIE2_REGS + pex_reg::cfg_data + 2, 2), __builtin_bswap16(u16(id >> 16)));
    // Address without the enable bit: nothing answers.
    phys_write_val(PCIE2_REGS + pex_reg::cfg_addr, 4, 0);
    EXPECT_EQ(phys_read_val(PCIE2_REGS + pex_reg::cfg_data, 4), 0xFFFFFFFFu);
}

TEST_F(PcieModels, BridgesRouteByTheirBusNumbers) {
    // Before the bus numbers are written nothing behind the root answers.
    EXPECT_EQ(cfg_read(PCIE2_REGS, 6, 0, 0), 0xFFFFFFFFu);
    number_buses(0x18);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 6, 0, PCI_VENDOR_ID) & 0xFFFF, PcieSwitch::vendor_id);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 7, 18, PCI_VENDOR_ID) & 0xFFFF, PcieSwitch::vendor_id);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 7, 9, PCI_VENDOR_ID), 0xFFFFFFFFu) << "a spire switch has no port 9";
    number_port(18, 0x18);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 0x18, 0, PCI_VENDOR_ID),
              u32(PCI_DEVICE_ID_BOARD_IOFPGA) << 16 | PCI_VENDOR_ID_BOARD);
    // The extended register bits reach registers above 0xFF.
    pcie_iofpga()->fn()->set_raw32(0x104, 0xA5A5F00D);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 0x18, 0, 0x104), 0xA5A5F00Du);
    // The other controllers have trees of their own.
    EXPECT_EQ(cfg_read(PCIE4_REGS, 0x18, 0, 0), 0xFFFFFFFFu);
    // Cycles are logged by the model that owns the function.
    auto& log = pcie_iofpga()->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().offset, u64(0x18) << 20 | 0x104);
}

TEST_F(PcieModels, QuillSwitchPortsAndCapability) {
    attach(BoardVariant::quill400);
    number_buses(0xE);
    for (unsigned d : {1u, 4u, 5u, 6u, 7u, 8u, 9u})
        EXPECT_NE(cfg_read(PCIE2_REGS, 7, d, 0), 0xFFFFFFFFu) << "port " << d;
    for (unsigned d : {2u, 3u, 10u, 18u}) EXPECT_EQ(cfg_read(PCIE2_REGS, 7, d, 0), 0xFFFFFFFFu) << "port " << d;
    EXPECT_EQ(pcie_switch()->slot_device(3), 1);
    EXPECT_EQ(pcie_switch()->iofpga_device(), 9u);
    // Link control/status at 0x78, slot at 0x80, link control 2 at 0x98.
    EXPECT_EQ(pcie_switch()->port(4)->pcie_cap(), 0x68);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 7, 4, 0x98) & 0xF, 1u);
}

TEST_F(PcieModels, SlotStatusIsWriteOneToClearAndSlotControlIsACommand) {
    number_buses(0x18);
    PcieSwitch* sw = pcie_switch();
    sw->insert_card(0);   // slot 0: port 1
    u32 v = cfg_read(PCIE2_REGS, 7, 1, 0x58);
    u16 sta = u16(v >> 16);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDS);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDC);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_DLLSC);
    // The board's slot set-up: interrupts enabled, CC and DLLSC cleared.
    cfg_write(PCIE2_REGS, 7, 1, 0x58, 0x01501038);
    v = cfg_read(PCIE2_REGS, 7, 1, 0x58);
    EXPECT_EQ(v & 0xFFFF, 0x1038u);
    sta = u16(v >> 16);
    EXPECT_FALSE(sta & PCI_EXP_SLTSTA_DLLSC);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDS) << "presence is read-only";
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDC) << "not written with a one";
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_CC) << "the write was a command that completed";
}

TEST_F(PcieModels, LinkRetrainAndLinkDown) {
    number_buses(0x18);
    PcieSwitch* sw = pcie_switch();
    sw->insert_card(8);   // slot 8: port 10
    PciePort* p = sw->slot_port(8);
    EXPECT_EQ((cfg_read(PCIE2_REGS, 7, 10, 0x50) >> 16) & 0x2010, 0x2010u);
    p->force_link_down(true);
    EXPECT_EQ((cfg_read(PCIE2_REGS, 7, 10, 0x50) >> 16) & 0x2000, 0u);
    p->force_link_down(false);   // released: the card is there, the link trains
    EXPECT_TRUE(p->link_up());
    // Retrain: write 0x0020 to the lower half; it reads back 0.
    u32 before = p->retrains();
    u32 v = cfg_read(PCIE2_REGS, 7, 10, 0x50);
    cfg_write(PCIE2_REGS, 7, 10, 0x50, (v & 0xFFFF0000) | 0x0020);
    EXPECT_EQ(p->retrains(), before + 1);
    v = cfg_read(PCIE2_REGS, 7, 10, 0x50);
    EXPECT_EQ(v & 0x20, 0u);
    EXPECT_EQ((v >> 16) & 0x2010, 0x2010u);
    // With the link down the card behind the port does not answer.
    number_port(10, 16);
    EXPECT_NE(cfg_read(PCIE2_REGS, 16, 0, 0), 0xFFFFFFFFu);
    p->force_link_down(true);
    EXPECT_EQ(cfg_read(PCIE2_REGS, 16, 0, 0), 0xFFFFFFFFu);
}

int g_msi_hits;
irqreturn_t count_msi(int, void*) {
    g_msi_hits++;
    return IRQ_HANDLED;
}

TEST_F(PcieModels, HotRemovalRaisesThePortsMsiWhenEnabled) {
    number_buses(0x18);
    PcieSwitch* sw = pcie_switch();
    sw->insert_card(2);   // port 3
    PciePort* p = sw->slot_port(2);
    unsigned virq = irq_alloc_virq("hp");
    ASSERT_NE(virq, 0u);
    g_msi_hits = 0;
    ASSERT_EQ(request_irq(virq, count_msi, 0, "hp", nullptr), 0);
    unsigned msi = unsigned(p->msi_cap());
    cfg_write(PCIE2_REGS, 7, 3, msi + PCI_MSI_ADDRESS_LO, u32(PCI_MSI_TARGET));
    cfg_write(PCIE2_REGS, 7, 3, msi + PCI_MSI_ADDRESS_HI, u32(PCI_MSI_TARGET >> 32));
    cfg_write(PCIE2_REGS, 7, 3, msi + PCI_MSI_DATA_64, virq);
    cfg_write(PCIE2_REGS, 7, 3, msi, 1u << 16);   // MSI enable
    // Presence-detect and link-state interrupts enabled, status cleared.
    cfg_write(PCIE2_REGS, 7, 3, 0x58, 0x011F0000 | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_DLLSCE);
    int base = g_msi_hits;
    sw->remove_card(2);
    u16 sta = u16(cfg_read(PCIE2_REGS, 7, 3, 0x58) >> 16);
    EXPECT_FALSE(sta & PCI_EXP_SLTSTA_PDS);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_PDC);
    EXPECT_TRUE(sta & PCI_EXP_SLTSTA_DLLSC);
    EXPECT_GE(g_msi_hits - base, 1);
    // Without HPIE nothing is raised.
    cfg_write(PCIE2_REGS, 7, 3, 0x58, 0x011F0000 | PCI_EXP_SLTCTL_PDCE);
    base = g_msi_hits;
    sw->insert_card(2);
    EXPECT_EQ(g_msi_hits, base);
    free_irq(virq, nullptr);
    irq_free_virq(virq);
}

TEST_F(PcieModels, IoFpgaBar0ReachesTheCpldRegisters) {
    CpldModel cpld;
    phys_map_mmio(cpld_map::base, cpld_map::size, &cpld);
    PcieEndpoint* fpga = pcie_iofpga();
    cpld.set_reg(0x80, 0x12345678);
    EXPECT_EQ(fpga->bar0_read(0x80, 4), 0xFFFFFFFFu) << "BAR not programmed, memory space off";
    fpga->fn()->set_raw32(PCI_BASE_ADDRESS_0, 0xF0000000);
    fpga->fn()->set_raw32(PCI_COMMAND, PCI_COMMAND_MEMORY);
    EXPECT_EQ(fpga->bar0_read(0x80, 4), 0x12345678u);
    fpga->bar0_write(0x4, 4, 0xA5000000);
    EXPECT_EQ(phys_read_val(cpld_map::base + 4, 4), 0xA5000000u) << "the CPU's window and BAR 0 are one register set";
    EXPECT_EQ(fpga->bar0_read(1u << 20, 4), 0xFFFFFFFFu) << "past the 1 MiB BAR";
    // BAR sizing: all ones reads back the 1 MiB mask.
    fpga->fn()->cfg_write(0, 0, PCI_BASE_ADDRESS_0, 4, 0xFFFFFFFF);
    EXPECT_EQ(fpga->fn()->raw32(PCI_BASE_ADDRESS_0), 0xFFF00000u);
    phys_unmap_mmio(cpld_map::base);
}

TEST_F(PcieModels, OutboundWindowTranslation) {
    PcieController* c = pcie_controller(2);
    const u32 w2 = pex_reg::window0 + 2 * pex_reg::window_stride;
    phys_write_val(PCIE2_REGS + w2 + pex_reg::potar, 4, 0x000F0000);
    phys_write_val(PCIE2_REGS + w2 + pex_reg::potear, 4, 0);
    phys_write_val(PCIE2_REGS + w2 + pex_reg::powbar, 4, 0x00FC0000);
    phys_write_val(PCIE2_REGS + w2 + pex_reg::powar, 4, 0x80044013);
    u64 bus = 0;
    ASSERT_TRUE(c->outbound(0xFC0000000ull, &bus));
    EXPECT_EQ(bus, 0xF0000000ull);
    ASSERT_TRUE(c->outbound(0xFC00FFFFCull, &bus));
    EXPECT_EQ(bus, 0xF00FFFFCull);
    EXPECT_FALSE(c->outbound(0xFC0100000ull, &bus)) << "1 MiB window";
}

TEST_F(PcieModels, ErrorDetectWriteOneToClearAndInterrupt) {
    PcieController* c = pcie_controller(2);
    u32 seen = 0;
    c->set_error_sink([&](u32 pending) { seen = pending; });
    c->detect_error(pex_reg::err_cpl_timeout);
    EXPECT_EQ(c->reg(pex_reg::err_dr), pex_reg::err_cpl_timeout);
    EXPECT_EQ(seen, 0u) << "not enabled: no interrupt";
    phys_write_val(PCIE2_REGS + pex_reg::err_dr, 4, phys_read_val(PCIE2_REGS + pex_reg::err_dr, 4));
    EXPECT_EQ(c->reg(pex_reg::err_dr), 0u);
    phys_write_val(PCIE2_REGS + pex_reg::err_en, 4, 0x00400000);
    c->detect_error(pex_reg::err_cpl_timeout | 0x1);
    EXPECT_EQ(seen, pex_reg::err_cpl_timeout);
    EXPECT_EQ(c->error_interrupts(), 1u);
    // Disabled detection: the bit never latches.
    phys_write_val(PCIE2_REGS + pex_reg::err_dr, 4, 0xFFFFFFFF);
    phys_write_val(PCIE2_REGS + pex_reg::err_disr, 4, 0x80FFFFF0);
    c->detect_error(pex_reg::err_cpl_timeout);
    EXPECT_EQ(c->reg(pex_reg::err_dr), 0u);
}

TEST_F(PcieModels, HwActions) {
    std::string out;
    HwModel* sw = hw_find("pcie_switch");
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(sw->handle_action({"insert", "3"}, &out)) << out;
    EXPECT_TRUE(pcie_switch()->card(3));
    EXPECT_TRUE(sw->handle_action({"remove", "3"}, &out)) << out;
    EXPECT_FALSE(pcie_switch()->card(3));
    EXPECT_FALSE(sw->handle_action({"remove", "16"}, &out)) << "spire slots are 0 to 15";
    EXPECT_TRUE(sw->handle_action({"link", "0", "down"}, &out));
    EXPECT_FALSE(sw->handle_action({"link", "0", "sideways"}, &out));
    HwModel* fpga = hw_find("iofpga");
    ASSERT_NE(fpga, nullptr);
    EXPECT_FALSE(fpga->handle_action({"msi"}, &out)) << "MSI not enabled yet";
    EXPECT_TRUE(hw_find("pcie2")->handle_action({"error", "0x400000"}, &out)) << out;
    EXPECT_EQ(pcie_controller(2)->reg(pex_reg::err_dr), 0x400000u);
    EXPECT_FALSE(hw_find("pcie2")->handle_action({"error", "zz"}, &out));
}

TEST_F(PcieModels, AttachLeavesAMappedCcsrAlone) {
    pcie_models_detach();
    struct Dummy : MmioRegion {
        u64 mmio_read(u64, unsigned) override { return 0; }
        void mmio_write(u64, unsigned, u64) override {}
        std::string mmio_name() const override { return "ccsr"; }
    } ccsr;
    phys_map_mmio(PCIE_CCSR_BASE, 0x1000000, &ccsr);
    pcie_models_attach(BoardVariant::spire);   // must not overlap (that is a BUG)
    u64 off = 0;
    EXPECT_EQ(pcie_regs_at(PCIE2_REGS + 0x10, &off), pcie_controller(2));
    EXPECT_EQ(off, 0x10u);
    EXPECT_EQ(pcie_regs_at(PCIE_CCSR_BASE, &off), nullptr);
    pcie_models_detach();
    phys_unmap_mmio(PCIE_CCSR_BASE);
    pcie_models_attach(BoardVariant::spire);
}

}  // namespace
