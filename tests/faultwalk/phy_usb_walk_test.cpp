// The built-in PHY and USB drivers: every fallible call of bringing a PHY
// bus up (scan, probe, start, interrupts), of probing a mass-storage
// device and of powering a hub's ports fails once in turn.  Each failure
// ends in its error, or the path carries on as the kernel's does, and
// nothing is left once the path is undone.
#include <memory>
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "fault_walk.h"
#include "hw/mdio_phy.h"
#include "kern/errno.h"
#include "kern/phy.h"
#include "kern/usb.h"

namespace {

constexpr u32 marvell_id = 0x01410cc2;

class PhyUsbWalk : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
    }
};

TEST_F(PhyUsbWalk, PhyBusBringUp) {
    MdioBusModel model;
    model.add_phy(1, marvell_id);
    model.add_phy(2, marvell_id);
    mii_bus* bus = nullptr;
    FaultWalkSpec spec;
    spec.run = [&] {
        bus = model.attach("mdio0");
        if (!bus) return -ENOMEM;
        bus->irq[1] = 40;
        if (int rc = mdiobus_register(bus)) {
            mdiobus_free(bus);
            return rc;
        }
        for (int addr : {1, 2}) {
            phy_device* p = bus->phy_map[addr];
            if (!p) return -ENODEV;
            phy_start(p);
        }
        return phy_enable_interrupts(bus->phy_map[1]);
    };
    spec.undo = [&] {
        phy_disable_interrupts(bus->phy_map[1]);
        for (int addr : {1, 2}) phy_stop(bus->phy_map[addr]);
        mdiobus_unregister(bus);
        mdiobus_free(bus);
    };
    spec.table = {{"mdiobus_alloc", -ENOMEM}, {"mdiobus_register", -ENOMEM}};
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_EQ(r.failed_runs(), 2);
}

int good_transport(scsi_cmnd*, us_data*) { return USB_STOR_TRANSPORT_GOOD; }

TEST_F(PhyUsbWalk, MassStorageProbe) {
    usb_bus ubus;
    ubus.busnum = 1;
    usb_device dev;
    dev.devpath = "2";
    dev.bus = &ubus;
    us_data* us = nullptr;
    FaultWalkSpec spec;
    spec.run = [&] {
        us = usb_stor_probe(&dev, good_transport, 0);
        return us ? 0 : -ENOMEM;
    };
    spec.undo = [&] { usb_stor_disconnect(us); };
    // The control thread is the probe's one fallible step.
    spec.table = {{"kthread_create", -ENOMEM}};
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_EQ(r.failed_runs(), 1);
}

TEST_F(PhyUsbWalk, HubPortPower) {
    usb_device hdev;
    usb_hub_descriptor desc;
    desc.bNbrPorts = 3;
    desc.bPwrOn2PwrGood = 50;
    usb_hub hub{&hdev, &desc};
    FaultWalkSpec spec;
    // The wait is the card's 300 ms whatever the ports answered.
    spec.run = [&] {
        hdev.port_power = 0;
        return hub_power_on(&hub, true) == 300 ? 0 : -1;
    };
    spec.check = [&](const FaultWalkStep& s) -> std::string {
        if (s.service.empty()) return hdev.port_power == 0xEul ? "" : "not every port powered";
        // One port's request refused: the others are still powered.
        return __builtin_popcountl(hdev.port_power) == 2 ? "" : "a refused port stopped the others";
    };
    spec.table = {{"usb_control_msg", fault_carries_on}};
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_EQ(r.calls_of("usb_control_msg"), 3);
}

}  // namespace
