// pinctl: its load and unload, /dev/gpio's poll, kbp_unit on each board
// variant, a stuck or chattering pin, and every failing call of the load.
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "fault_walk.h"
#include "hw/gpio.h"
#include "hw/soc.h"
#include "inventory_check.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/irq.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/time.h"

namespace {

constexpr const char* kbp_file = "/sys/class/misc/gpio/kbp_unit";

class Pinctl : public CardFixture {
protected:
    void TearDown() override {
        if (proc_) uspace_destroy_task(proc_);
        proc_ = nullptr;
        rmmod_all();
        CardFixture::TearDown();
    }
    bool boot_card(BoardVariant v = BoardVariant::spire) {
        if (proc_) uspace_destroy_task(proc_);
        proc_ = nullptr;
        rmmod_all();
        if (!boot(v)) return false;
        module_set_search_dir(CARD_MODULE_DIR);
        return true;
    }
    task_struct* proc() {
        if (!proc_) proc_ = uspace_create_task("sbe_mon");
        return proc_;
    }
    GpioBlockModel* gpio() { return card().model<GpioBlockModel>("gpio"); }
    int open_gpio() {
        UserScope as(proc());
        return sys_open("/dev/gpio", O_RDONLY_K);
    }
    // One poll that does not wait.
    short poll_now(int fd) {
        UserScope as(proc());
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        int rc = sys_poll(&p, 1, 0);
        return rc < 0 ? short(rc) : p.revents;
    }
    std::string kbp_unit() {
        UserScope as(proc());
        return uspace_read_file(kbp_file);
    }
    static std::vector<std::string> lines_from(size_t from) {
        std::vector<std::string> v;
        std::vector<LogLine> l = log_lines();
        for (size_t i = from; i < l.size(); i++) v.push_back(l[i].shown());
        return v;
    }

private:
    task_struct* proc_ = nullptr;
};

TEST_F(Pinctl, LoadProgramsTheBlockAndUnloadLeavesNothing) {
    ASSERT_TRUE(boot_card());
    proc();
    InventoryGuard g;
    unsigned virq = irq_find_mapping(irq_default_host(), 86);
    ASSERT_NE(virq, NO_IRQ);
    gpio()->clear_log();
    size_t from = log_lines().size();
    ASSERT_EQ(0, insmod("pinctl"));
    std::vector<std::string> l = lines_from(from);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].rfind("<4>gpio iomem = ", 0), 0u) << l[0];
    EXPECT_EQ(l[1], "<4>gpio_init_module: virq:" + std::to_string(virq));
    EXPECT_EQ(l[2], "<4>GPIO module loaded");
    // Edge sense, then the stale events cleared, then the pins unmasked.
    std::vector<std::string> w;
    for (const Access& a : gpio()->writes()) w.push_back(a.text());
    EXPECT_EQ(w, (std::vector<std::string>{"W 0x00014 4 0x0000000f", "W 0x0000c 4 0xffffffff",
                                           "W 0x00010 4 0x0000000f"}));
    EXPECT_EQ(irq_name(virq), "GPIO");
    EXPECT_TRUE(vfs_exists("/dev/gpio"));
    EXPECT_EQ(uspace_read_file("/sys/class/misc/gpio/dev"), "10:238\n");
    EXPECT_EQ(kbp_unit(), "0\n");
    // The block is claimed: nobody else gets it while pinctl is loaded.
    EXPECT_EQ(request_mem_region(ccsr_map::base + 0x132000, 0x1000, "other"), nullptr);

    from = log_lines().size();
    ASSERT_EQ(0, rmmod("pinctl"));
    EXPECT_EQ(lines_from(from), (std::vector<std::string>{"<4>GPIO module unloaded"}));
    EXPECT_FALSE(vfs_exists("/dev/gpio"));
    EXPECT_FALSE(vfs_exists(kbp_file));
    EXPECT_EQ(irq_name(virq), "");
    EXPECT_EQ(g.leftovers(), "");
    // A second load starts afresh.
    ASSERT_EQ(0, insmod("pinctl"));
    ASSERT_EQ(0, rmmod("pinctl"));
    EXPECT_EQ(g.leftovers(), "");
}

TEST_F(Pinctl, EachInterruptIsReportedToOnePoll) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, insmod("pinctl"));
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll_now(fd), 0);
    // Two soft errors before anyone polls: reported once.
    ASSERT_TRUE(gpio()->soft_error(0));
    ASSERT_TRUE(gpio()->soft_error(1));
    EXPECT_EQ(poll_now(fd), 0x41);
    EXPECT_EQ(poll_now(fd), 0);
    // The handler cleared the events it saw.
    EXPECT_EQ(gpio()->events(), 0u);
    ASSERT_TRUE(gpio()->soft_error(0));
    EXPECT_EQ(poll_now(fd), 0x41);
    EXPECT_EQ(poll_now(fd), 0);
    UserScope as(proc());
    EXPECT_EQ(0, sys_close(fd));
}

TEST_F(Pinctl, APollThatWaitsWakesOnTheInterrupt) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, insmod("pinctl"));
    int fd = open_gpio();
    ASSERT_GE(fd, 0);
    // The soft error arrives while the poll sleeps: a timer stands in for
    // the pin, so the wait is on virtual time only.
    timer_list t;
    setup_timer(&t, [](unsigned long m) { reinterpret_cast<GpioBlockModel*>(m)->soft_error(1); },
                reinterpret_cast<unsigned long>(gpio()));
    mod_timer(&t, jiffies + 10);
    UserScope as(proc());
    pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
    EXPECT_EQ(sys_poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, 0x41);
    del_timer_sync(&t);
    EXPECT_EQ(0, sys_close(fd));
}

// Which data bits are low when the handler reads the block, and the unit
// it then shows.
struct UnitCase {
    BoardVariant board;
    u32 low;
    const char* unit;
};
const UnitCase unit_cases[] = {
    {BoardVariant::spire, 0xA, "1\n"},    {BoardVariant::spire, 0x8, "0\n"},
    {BoardVariant::spire, 0x2, "1\n"},    {BoardVariant::quill400, 0xA, "1\n"},
    {BoardVariant::quill400, 0x2, "0\n"}, {BoardVariant::quill400, 0x8, "1\n"},
    {BoardVariant::quill200, 0xA, "0\n"}, {BoardVariant::quill200, 0x8, "0\n"},
    {BoardVariant::quill200, 0x2, "0\n"},
};

TEST_F(Pinctl, TheUnitFollowsTheBoardsWiring) {
    for (const UnitCase& c : unit_cases) {
        SCOPED_TRACE(std::string(board_variant_name(c.board)) + " low " + std::to_string(c.low));
        ASSERT_TRUE(boot_card(c.board));
        ASSERT_EQ(0, insmod("pinctl"));
        int fd = open_gpio();
        // Start from the other unit where there is one, so a decode that
        // does nothing shows.
        gpio()->drive(0x1, false);   // neither unit's pin: the unit stays
        EXPECT_EQ(kbp_unit(), "0\n");
        gpio()->drive(c.low, false);
        gpio()->drive(c.low | 0x1, true);
        EXPECT_EQ(kbp_unit(), c.unit);
        EXPECT_EQ(poll_now(fd), 0x41);
        // The poll does not reset the unit, and a pin of neither unit keeps it.
        EXPECT_EQ(kbp_unit(), c.unit);
        gpio()->drive(0x4, false);
        gpio()->drive(0x4, true);
        EXPECT_EQ(kbp_unit(), c.unit);
        EXPECT_EQ(poll_now(fd), 0x41);
        UserScope as(proc());
        EXPECT_EQ(0, sys_close(fd));
    }
}

// A pin stuck low raises one falling edge and no more; a chattering pin
// raises an interrupt per edge, and they all reach the poller as one event.
TEST_F(Pinctl, AStuckOrChatteringPinIsOneEventPerPoll) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, insmod("pinctl"));
    unsigned virq = irq_find_mapping(irq_default_host(), 86);
    int fd = open_gpio();
    unsigned long before = irq_count(virq);
    ASSERT_TRUE(gpio()->soft_error(1, /*hold=*/true));
    EXPECT_EQ(irq_count(virq) - before, 1u);
    EXPECT_EQ(kbp_unit(), "1\n");
    EXPECT_EQ(poll_now(fd), 0x41);
    EXPECT_EQ(poll_now(fd), 0);
    EXPECT_EQ(irq_count(virq) - before, 1u);

    gpio()->drive(gpio()->unit_pin(1), true);   // the rising edge is no event
    EXPECT_EQ(irq_count(virq) - before, 1u);
    std::string out;
    ASSERT_TRUE(gpio()->handle_action({"storm", "0x8", "1000"}, &out)) << out;
    EXPECT_EQ(irq_count(virq) - before, 1001u);
    EXPECT_EQ(kbp_unit(), "0\n");
    EXPECT_EQ(poll_now(fd), 0x41);
    EXPECT_EQ(poll_now(fd), 0);
    UserScope as(proc());
    EXPECT_EQ(0, sys_close(fd));
}

// Source 86 without its mapping (the board set-up could not make it): the
// request fails and so does the load, with nothing left behind.
TEST_F(Pinctl, WithoutTheSourceMappingTheLoadFails) {
    int n = boot_failing("irq_create_mapping", [] { return log_contains("Cannot register GPIO3 irq"); });
    ASSERT_GT(n, 0);
    module_set_search_dir(CARD_MODULE_DIR);
    InventoryGuard g;
    size_t from = log_lines().size();
    EXPECT_EQ(insmod("pinctl"), -EINVAL);
    std::vector<std::string> l = lines_from(from);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], "<4>gpio_init_module: virq:0");
    EXPECT_EQ(l[2], "<4>gpio_init_module: Unable to allocate IRQ ret:-22");
    EXPECT_FALSE(vfs_exists("/dev/gpio"));
    EXPECT_EQ(g.leftovers(), "");
}

TEST_F(Pinctl, EveryFailingCallOfTheLoadGivesEverythingBack) {
    ASSERT_TRUE(boot_card());
    FaultWalkSpec spec;
    spec.run = [] { return insmod("pinctl"); };
    spec.undo = [] { EXPECT_EQ(0, rmmod("pinctl")); };
    spec.check = [](const FaultWalkStep& s) -> std::string {
        if (s.rc != 0 && module_is_loaded("pinctl")) return "still listed as loaded";
        return "";
    };
    spec.table = {
        {"load_module", fault_any_error},
        {"misc_register", -EIO, "gpio_init_module: unable to register character device /dev/gpio"},
        {"request_mem_region", -ENOMEM, "gpio request mem region failed addr fb132000 size 4096"},
        {"ioremap", -ENOMEM, "gpio ioremap failed addr fb132000 size 4096"},
        {"request_irq", -ENOMEM, "gpio_init_module: Unable to allocate IRQ ret:-12"},
        {"device_create_file", fault_carries_on, "device_create_file kbp_unit("},
        {"kmalloc", fault_either},
        {"device_register", fault_either},
        {"device_create", fault_either},
    };
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_GT(r.failed_runs(), 0);
}

}  // namespace
