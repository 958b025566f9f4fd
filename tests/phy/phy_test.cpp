// The PHY layer on the card: gigabit-only PHYs off address 1, power-down
// while stopped, and the Marvell interrupt mask in the board CPLD.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/marvell_phy.h"
#include "board/pyxl3.h"
#include "card_fixture.h"
#include "hw/cpld.h"
#include "hw/mdio_phy.h"
#include "kern/errno.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/phy.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace {

constexpr u32 kMarvellId = 0x01410cc2;
constexpr u32 kOtherId = 0x00221611;
// Bits 0 to 5 are the speed and duplex modes, with 1000 half and full at 0x30, so 0x2FF less 0x30
// gives the 0x2CF below.
constexpr u32 kGbit = 0x2FF;    // 10/100/1000 half and full, autoneg, TP, MII
constexpr u32 kBasic = 0x2CF;   // 10/100 half and full, autoneg, TP, MII

// A network device for the carrier only.
alignas(8) unsigned char netdev_storage[64];
// The storage is zeroed and no net_device is ever constructed in it, so the tests may use it only
// for attaching and for the carrier calls.
net_device* const kDev = reinterpret_cast<net_device*>(netdev_storage);

// Each test boots the card, builds one MDIO bus with bus() and then compares either the PHY's
// state or the exact register traffic. The bus is kept in bus_ so that TearDown can release it
// even when an assertion ends the test early.
class Phy : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
    }
    void TearDown() override {
        // The bus was made by the model's attach(), so it is unregistered and freed while the
        // model still exists, and both go before the card is torn down.
        if (bus_) {
            mdiobus_unregister(bus_);
            mdiobus_free(bus_);
        }
        model_.reset();
        CardFixture::TearDown();
    }
    // A bus with the given PHYs (address, ID), scanned and bound.
    mii_bus* bus(const std::vector<std::pair<int, u32>>& phys, int irq_addr = -1) {
        model_ = std::make_unique<MdioBusModel>();
        for (auto [addr, id] : phys) model_->add_phy(addr, id);
        bus_ = model_->attach("mdio0");
        // The interrupt has to be in the bus's table before registration, because the scan creates
        // the PHY devices there and they take their irq from it. Without irq_addr the table stays
        // as attach() left it, and a PHY on it is polled.
        if (irq_addr >= 0) bus_->irq[irq_addr] = 40;
        EXPECT_EQ(mdiobus_register(bus_), 0);
        // Drops the traffic of the scan and the driver binding, so a test's log holds only what
        // the test itself caused.
        model_->clear_log();
        return bus_;
    }
    // An entry reads direction, offset, size and value. The offset is the PHY address times 0x20
    // plus the register: PHY 2 register 0 is 0x40, and its register 0x12 is 0x52.
    std::vector<std::string> mdio_log() {
        std::vector<std::string> v;
        for (const Access& a : model_->log()) v.push_back(a.text());
        return v;
    }
    std::unique_ptr<MdioBusModel> model_;
    mii_bus* bus_ = nullptr;
};

TEST_F(Phy, FeatureMasksByAddressAndDriver) {
    struct Case { int addr; u32 id; u32 masks; const char* driver; };
    // Away from address 1 the four 10/100 bits (0x0F) are taken out of what the driver offers:
    // 0x2FF becomes 0x2F0, and 0x2CF becomes 0x2C0. Address 0 is treated like any other address
    // but 1.
    const Case cases[] = {
        {1, kMarvellId, kGbit, "Marvell PHY"},
        {2, kMarvellId, 0x2F0, "Marvell PHY"},   // 1000 only
        {0, kMarvellId, 0x2F0, "Marvell PHY"},
        {3, kOtherId, 0x2C0, "Generic PHY"},     // a 10/100 PHY off address 1 has no speed left
    };
    std::vector<std::pair<int, u32>> phys;
    for (const Case& c : cases) phys.push_back({c.addr, c.id});
    mii_bus* b = bus(phys);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        phy_device* p = b->phy_map[c.addr];
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->drv->name, c.driver);
        EXPECT_EQ(p->supported, c.masks);
        EXPECT_EQ(p->advertising, c.masks);
        EXPECT_EQ(p->state, PHY_READY);
    }
    EXPECT_TRUE(log_contains("ZENQ: phy 1 feat 000002ff supported 000002ff advert 000002ff"));
    EXPECT_TRUE(log_contains("ZENQ: phy 2 feat 000002ff supported 000002f0 advert 000002f0"));
    EXPECT_TRUE(log_contains("ZENQ: phy 3 feat 000002cf supported 000002c0 advert 000002c0"));
    EXPECT_EQ(b->phy_map[4], nullptr);
}

TEST_F(Phy, GenericPhyAtAddressOneKeepsEverySpeedAndPolls) {
    // Interrupt 40 is offered for address 1, so the PHY_POLL below shows that it was replaced and
    // not merely left unset.
    mii_bus* b = bus({{1, kOtherId}}, 1);
    EXPECT_EQ(b->phy_map[1]->supported, kBasic);
    EXPECT_EQ(b->phy_map[1]->irq, PHY_POLL);   // its driver has no interrupt
}

TEST_F(Phy, StartPowersUpFromEveryState) {
    struct Case { phy_state from, to; };
    const Case cases[] = {{PHY_STARTING, PHY_PENDING}, {PHY_READY, PHY_UP}, {PHY_HALTED, PHY_RESUMING},
                          {PHY_RUNNING, PHY_RUNNING}, {PHY_NOLINK, PHY_NOLINK}};
    mii_bus* b = bus({{2, kMarvellId}});
    phy_device* p = b->phy_map[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.from));
        // The previous round left the PHY powered up, so the power-down bit 0x0800 is set again
        // for each state. Starting clears that bit alone: 0x1940 becomes 0x1140.
        model_->set_reg(2, mdio_reg::bmcr, 0x1940);
        model_->clear_log();
        p->state = c.from;
        phy_start(p);
        // Running and no-link PHYs keep their state, yet the register is still read and written
        // back for them.
        EXPECT_EQ(p->state, c.to);
        EXPECT_FALSE(model_->powered_down(2));
        EXPECT_EQ(mdio_log(), (std::vector<std::string>{"R 0x00040 2 0x00001940", "W 0x00040 2 0x00001140"}));
    }
}

TEST_F(Phy, StopPowersDownDropsCarrierThenDisablesTheInterrupt) {
    mii_bus* b = bus({{2, kMarvellId}}, 2);
    phy_device* p = b->phy_map[2];
    ASSERT_EQ(p->irq, 40);
    // Stopping can drop the carrier only of an attached device, and the carrier is turned on first
    // so that the drop shows.
    phy_attach_direct(p, kDev);
    netif_carrier_on(kDev);
    phy_start(p);
    model_->clear_log();

    phy_stop(p);
    EXPECT_EQ(p->state, PHY_HALTED);
    EXPECT_TRUE(model_->powered_down(2));
    EXPECT_FALSE(netif_carrier_ok(kDev));
    EXPECT_EQ(p->interrupts, PHY_INTERRUPT_DISABLED);
    // Power down, interrupt enable cleared, status read to clear it.
    EXPECT_EQ(mdio_log(), (std::vector<std::string>{"R 0x00040 2 0x00001140", "W 0x00040 2 0x00001940",
                                                    "W 0x00052 2 0x00000000", "R 0x00053 2 0x00000000"}));

    // A halted PHY is left alone.
    model_->clear_log();
    // The carrier goes back on so that a second stop which dropped it again would be noticed, as
    // well as one that touched the registers.
    netif_carrier_on(kDev);
    phy_stop(p);
    EXPECT_TRUE(mdio_log().empty());
    EXPECT_TRUE(netif_carrier_ok(kDev));
}

TEST_F(Phy, StopOfAPolledPhyTouchesNoInterrupt) {
    mii_bus* b = bus({{2, kMarvellId}});
    phy_device* p = b->phy_map[2];
    ASSERT_EQ(p->irq, PHY_POLL);
    phy_stop(p);
    // Only the power-down pair appears; the accesses to 0x52 and 0x53 seen with an interrupt are
    // absent.
    EXPECT_EQ(mdio_log(), (std::vector<std::string>{"R 0x00040 2 0x00001140", "W 0x00040 2 0x00001940"}));
}

TEST_F(Phy, MarvellInterruptBeforeBoardctlOnlyChangesThePlaceholder) {
    mii_bus* b = bus({{2, kMarvellId}}, 2);
    phy_device* p = b->phy_map[2];
    u8* placeholder = reinterpret_cast<u8*>(tolva_cpldp);
    ASSERT_FALSE(is_ioremap_cookie(tolva_cpldp));
    // The mask bit is active when set, so enabling the interrupt clears 0x00100000. Starting from
    // all ones shows that this bit alone changes: 0xFFFFFFFF becomes 0xFFEFFFFF and then returns.
    be32_store(placeholder + 0x28, 0xFFFFFFFF);
    cpld()->clear_log();

    EXPECT_EQ(phy_config_interrupt(p, PHY_INTERRUPT_ENABLED), 0);
    EXPECT_EQ(be32_load(placeholder + 0x28), 0xFFEFFFFFu);
    EXPECT_EQ(model_->reg(2, 0x12), 0x6400);
    EXPECT_EQ(phy_config_interrupt(p, PHY_INTERRUPT_DISABLED), 0);
    EXPECT_EQ(be32_load(placeholder + 0x28), 0xFFFFFFFFu);
    EXPECT_EQ(model_->reg(2, 0x12), 0);
    // The CPLD model must see no access while the pointer still leads to ordinary memory.
    EXPECT_TRUE(cpld()->log().empty());
}

TEST_F(Phy, MarvellInterruptMaskInTheCpld) {
    mii_bus* b = bus({{2, kMarvellId}}, 2);
    phy_device* p = b->phy_map[2];
    // The pointer is a global shared with the board code, so it is put back before the card is
    // torn down.
    u32 __iomem* saved = tolva_cpldp;
    tolva_cpldp = static_cast<u32 __iomem*>(ioremap(cpld_map::base, cpld_map::size));
    // The bits around the mask bit are set on purpose: 0x80100005 must become 0x80000005 and
    // return, which a plain write of the mask would not do.
    cpld()->set_reg(0x28, 0x80100005);
    cpld()->clear_log();

    // marvell_config_intr has no argument for the wanted setting and takes it from this field, so
    // the test sets it before each call.
    p->interrupts = PHY_INTERRUPT_ENABLED;
    EXPECT_EQ(marvell_config_intr(p), 0);
    p->interrupts = PHY_INTERRUPT_DISABLED;
    EXPECT_EQ(marvell_config_intr(p), 0);
    std::vector<std::string> log;
    for (const Access& a : cpld()->log()) log.push_back(a.text());
    EXPECT_EQ(log, (std::vector<std::string>{"R 0x00028 4 0x80100005", "W 0x00028 4 0x80000005",
                                             "R 0x00028 4 0x80000005", "W 0x00028 4 0x80100005"}));
    iounmap(tolva_cpldp);
    tolva_cpldp = saved;
}

// Stands in for the CPLD window and notes the context of each access.
class ContextProbe : public MmioRegion {
public:
    // Lock and interrupt state are sampled inside the access itself, since after the call both are
    // already released.
    struct Seen { char kind; bool locked; bool irqs_off; };
    std::vector<Seen> seen;
    u32 value = 0;
    u64 mmio_read(u64 off, unsigned size) override {
        seen.push_back({'R', spin_is_locked(&cpld_lock), irqs_disabled()});
        return value;
    }
    void mmio_write(u64 off, unsigned size, u64 val) override {
        seen.push_back({'W', spin_is_locked(&cpld_lock), irqs_disabled()});
        // Keeps the last value written, so a later read returns it as a register would.
        value = u32(val);
    }
    std::string mmio_name() const override { return "cpld-probe"; }
};

int failing_write(mii_bus*, int, int, u16) { return -EIO; }

TEST_F(Phy, MarvellMaskUpdateHoldsCpldLockWithInterruptsOff) {
    mii_bus* b = bus({{2, kMarvellId}}, 2);
    phy_device* p = b->phy_map[2];
    constexpr phys_addr_t probe_base = 0x700000000ull;
    ContextProbe probe;
    phys_map_mmio(probe_base, 0x1000, &probe);
    u32 __iomem* saved = tolva_cpldp;
    tolva_cpldp = static_cast<u32 __iomem*>(ioremap(probe_base, 0x1000));

    // The MII write's result is returned; the mask is updated all the same.
    b->write = failing_write;
    p->interrupts = PHY_INTERRUPT_DISABLED;
    EXPECT_EQ(marvell_config_intr(p), -EIO);
    // One read and one write: the update is a read-modify-write, and both halves must fall under
    // the same lock or another user's change to the register could be lost.
    ASSERT_EQ(probe.seen.size(), 2u);
    for (const ContextProbe::Seen& s : probe.seen) {
        SCOPED_TRACE(s.kind);
        EXPECT_TRUE(s.locked);
        EXPECT_TRUE(s.irqs_off);
    }
    // The probe starts at 0, so disabling the interrupt leaves just the mask bit.
    EXPECT_EQ(probe.value, 0x00100000u);
    EXPECT_FALSE(spin_is_locked(&cpld_lock));
    EXPECT_FALSE(irqs_disabled());

    iounmap(tolva_cpldp);
    tolva_cpldp = saved;
    // The mapping refers to the probe on this stack frame, so it is removed before the test
    // returns.
    phys_unmap_mmio(probe_base);
}

}  // namespace
