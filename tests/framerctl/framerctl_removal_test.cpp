// Unloading framerctl while user space is inside one of its files: the
// call finishes, the unload waits for it, and neither waits for the other
// through the SPI core.
#include <string>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/framer.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/spi.h"
#include "kern/task.h"
#include "removal_gate.h"

namespace {

// Bus 0's pins with a gate in front: the first frame after arm() waits
// there until the test opens it.
class GatedWire : public SpiWire {
public:
    explicit GatedWire(SpiWire* pins) : pins_(pins) {}
    int spi_frame(unsigned cs, u32 hz, u8 mode, const std::vector<u8>& mosi, std::vector<u8>* miso) override {
        if (armed_.exchange(false)) gate.pass();
        return pins_->spi_frame(cs, hz, mode, mosi, miso);
    }
    void arm() { armed_ = true; }
    Gate gate;
private:
    SpiWire* pins_;
    std::atomic<bool> armed_{false};
};

class FramerctlRemoval : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        module_set_search_dir(CARD_MODULE_DIR);
        pins_ = spi_wire_of(0);
        ASSERT_NE(pins_, nullptr);
        wire_ = std::make_unique<GatedWire>(pins_);
        spi_wire_attach(0, wire_.get());
    }
    void TearDown() override {
        spi_wire_attach(0, pins_);
        rmmod_all();
        CardFixture::TearDown();
    }
    SpiWire* pins_ = nullptr;
    std::unique_ptr<GatedWire> wire_;
};

struct InFlight {
    const char* name;
    // The call that is in the middle of a transfer when the unload starts.
    void (*call)(std::string* out);
    const char* starts;   // how its result starts
};

const InFlight calls[] = {
    {"ProcRead", [](std::string* out) { *out = uspace_read_file("/proc/driver/framerctl"); }, "Mode: "},
    {"ValueWrite",
     [](std::string* out) { *out = std::to_string(uspace_write_file("/proc/sys/framerctl/value", "0x12\n")); }, "5"},
};

void PrintTo(const InFlight& c, std::ostream* os) { *os << c.name; }

class FramerctlRemovalCalls : public FramerctlRemoval, public ::testing::WithParamInterface<InFlight> {};

TEST_P(FramerctlRemovalCalls, RmmodWaitsForTheCallAndBothFinish) {
    ASSERT_EQ(0, insmod("framerctl"));
    wire_->arm();
    std::string got;
    TaskThread user("manager", [&] { GetParam().call(&got); });
    ASSERT_TRUE(wire_->gate.wait_entered()) << "the call never reached the chip";
    int rc = 1;
    TaskThread unload("rmmod", [&] { rc = rmmod("framerctl"); });
    ASSERT_TRUE(unload.wait_blocked()) << "rmmod returned while the call still ran";
    wire_->gate.open();
    user.join();     // a deadlock ends the program here, within the bound
    unload.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got.rfind(GetParam().starts, 0), 0u) << got;
    EXPECT_FALSE(module_is_loaded("framerctl"));
    EXPECT_FALSE(vfs_exists("/proc/driver/framerctl"));
    // The driver comes back as it was.
    ASSERT_EQ(0, insmod("framerctl"));
    EXPECT_EQ(uspace_read_file("/proc/driver/framerctl").rfind("Mode: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, FramerctlRemovalCalls, ::testing::ValuesIn(calls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
