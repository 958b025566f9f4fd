// Open and mmap of every device node of the booted card with its modules:
// each fallible call of the open (and, where the node maps, of the mmap and
// of a fork whose child exits at once) fails once in turn.  The call fails with the error, and nothing is left:
// no descriptor, no mapping, no module reference.
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "fault_walk.h"
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/task.h"

namespace {

// The modules the card loads, in its load order.
const char* const card_modules[] = {"linux_kernel_bde", "ringpump", "tarnbus", "pktporter", "boardredund", "boardctl"};

// The services the open and mmap paths call and what each failure ends in.
const std::vector<FaultCase> node_table = {
    {"get_empty_filp", -ENFILE},
    {"vm_area_alloc", -ENOMEM},
    {"remap_pfn_range", fault_any_error},
    {"kmalloc", -ENOMEM},
    // A serial line's first open takes a page for its transmit ring, then
    // maps and requests its interrupt; without a mapping the line is polled.
    {"alloc_pages", -ENOMEM},
    {"irq_create_mapping", fault_either},
    {"request_irq", fault_any_error},
    // The fork after a mapping: no child, and the parent's mapping and
    // descriptor are given back.
    {"copy_process", -ENOMEM},
};

class NodeWalk : public CardFixture, public ::testing::WithParamInterface<BoardVariant> {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot(GetParam()));
        module_set_search_dir(CARD_MODULE_DIR);
        for (const char* m : card_modules) ASSERT_EQ(insmod(m), 0) << m;
        // The kit's character device has no node of its own: user space
        // makes one, as it would with mknod.
        kit_class_ = class_create(nullptr, "knet");
        ASSERT_FALSE(IS_ERR(kit_class_));
        ASSERT_FALSE(IS_ERR(device_create(kit_class_, nullptr, MKDEV(122, 0), nullptr, "knet")));
    }
    void TearDown() override {
        if (kit_class_ && !IS_ERR(kit_class_)) {
            device_destroy(kit_class_, MKDEV(122, 0));
            class_destroy(kit_class_);
        }
        CardFixture::TearDown();
    }
    class_k* kit_class_ = nullptr;
};

TEST_P(NodeWalk, EveryOpenAndMmapFailsCleanly) {
    std::vector<std::string> nodes = vfs_list("/dev");
    for (const char* want : {"cpld", "cpld-virtual-cc", "cpld-virtual-fp", "cpld-apsd-cc", "cpldpcie", "pellow", "nif",
                             "nif_tx", "brcmdrv", "mtd0", "mtd5", "knet"})
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), want), nodes.end()) << want;

    UserScope as(user());
    uaddr_t map_at = 0;
    int mapped_nodes = 0;
    for (const std::string& name : nodes) {
        SCOPED_TRACE(name);
        const std::string path = "/dev/" + name;
        // Read-write where the node allows it; a map of one page where it maps.
        unsigned flags = O_RDWR_K;
        int fd = sys_open(path, flags);
        if (fd < 0) fd = sys_open(path, flags = O_RDONLY_K);
        ASSERT_GE(fd, 3) << "cannot open at all";
        unsigned prot = PROT_READ_K | (flags == O_RDWR_K ? PROT_WRITE_K : 0);
        long at = sys_mmap(0, PAGE_SIZE, prot, MAP_SHARED_K, fd, 0);
        bool maps = at > 0;
        if (maps) {
            mapped_nodes++;
            ASSERT_EQ(sys_munmap(uaddr_t(at), PAGE_SIZE), 0);
        }
        sys_close(fd);
        std::string modules = read_file("/proc/modules");

        int fd_open = -1;
        FaultWalkSpec spec;
        spec.run = [&]() -> int {
            fd_open = sys_open(path, flags);
            if (fd_open < 0) return fd_open;
            if (!maps) return 0;
            long at = sys_mmap(0, PAGE_SIZE, prot, MAP_SHARED_K, fd_open, 0);
            if (at < 0) {
                sys_close(fd_open);
                return int(at);
            }
            map_at = uaddr_t(at);
            // A fork copies the mapping; the child's exit gives back only
            // its own copy (the parent's mapping and hold stay).
            task_struct* child = do_fork(0);
            if (!child) {
                sys_munmap(map_at, PAGE_SIZE);
                sys_close(fd_open);
                return -ENOMEM;
            }
            uspace_destroy_task(child);
            return 0;
        };
        spec.undo = [&] {
            if (maps) {
                EXPECT_EQ(sys_munmap(map_at, PAGE_SIZE), 0);
            }
            EXPECT_EQ(sys_close(fd_open), 0);
        };
        // The task has no other file open: a failure leaves descriptor 3 free.
        spec.check = [&](const FaultWalkStep& s) -> std::string {
            return s.rc < 0 && fget(3) ? "a failed call left a descriptor" : "";
        };
        spec.table = node_table;
        // Each mmap of the hand-off device makes a new current buffer that
        // outlives the mapping (the one before goes once unmapped): the
        // count of what is held must not grow, its addresses do change.
        std::map<std::string, int> kinds_before;
        if (name == "pellow") {
            spec.check_leftovers = false;
            kinds_before = inventory_kinds();
            spec.cleanup = [&] {
                std::string grown = kinds_grown(kinds_before, inventory_kinds());
                EXPECT_EQ(grown, "") << "the hand-off device holds more after a run";
            };
        }
        FaultWalkReport r = walk_faults(spec);
        EXPECT_EQ(r.problems(), "");
        EXPECT_EQ(read_file("/proc/modules"), modules) << "module references changed";
        EXPECT_EQ(sys_open(path, flags), 3) << "the lowest descriptor is free again";
        sys_close(3);
    }
    EXPECT_GE(mapped_nodes, 3);
}

INSTANTIATE_TEST_SUITE_P(Variants, NodeWalk, ::testing::ValuesIn(card_variants), variant_param_name);

}  // namespace
