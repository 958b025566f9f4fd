// VRF namespaces: the boot inventory, group-wide lookups, /proc/net/vrfid,
// lookups by id, the uevent filter.
#include "kern/fault.h"
#include "net_env.h"

namespace {

class Vrf : public NetFixture {
protected:
    // A namespace made later, as unshare from user space makes it; the
    // fixture's task lives in it until leave().
    net* unshare_user() {
        UserScope as(user());
        EXPECT_EQ(sys_unshare(CLONE_NEWNET), 0);
        return current_net();
    }
    void leave() {
        task_set_net(user(), &init_net);
        work_drain();
    }
    std::string vrfid_of(net* n) {
        task_set_net(user(), n);
        std::string s = read_file("/proc/net/vrfid");
        task_set_net(user(), &init_net);
        return s;
    }
};

TEST_F(Vrf, BootInventory) {
    std::vector<int> ids;
    std::vector<std::string> los;
    for_each_net(n) {
        ids.push_back(n->vrfid);
        ASSERT_NE(n->loopback_dev, nullptr);
        los.push_back(n->loopback_dev->name);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 4, 8, 16}));
    EXPECT_EQ(los, (std::vector<std::string>{"lo", "lo1", "lo2", "lo4", "lo8", "lo16"}));
    EXPECT_EQ(net_namespace_list, &init_net);
    EXPECT_EQ(asf_net->vrfid, 4);
    EXPECT_EQ(asf_net->loopback_dev->name, std::string("lo4"));
    // One index space: every loopback has its own index.
    std::set<int> idx;
    for_each_net(n) idx.insert(n->loopback_dev->ifindex);
    EXPECT_EQ(idx.size(), 6u);
}

TEST_F(Vrf, ProcVrfidPerNamespace) {
    EXPECT_EQ(vrfid_of(&init_net), "0\n");
    EXPECT_EQ(vrfid_of(asf_net), "4\n");
    net* v16 = get_net_ns_by_vrfid(16);
    ASSERT_NE(v16, nullptr);
    EXPECT_EQ(vrfid_of(v16), "10\n");
    put_net(v16);
    net* later = unshare_user();
    EXPECT_EQ(read_file("/proc/net/vrfid"), "ff\n");
    ASSERT_NE(later->loopback_dev, nullptr);
    EXPECT_EQ(later->loopback_dev->name, std::string("lo"));
    leave();
}

TEST_F(Vrf, GroupLookupsFindDevicesInAnyMember) {
    net* v8 = get_net_ns_by_vrfid(8);
    ASSERT_NE(v8, nullptr);
    EXPECT_EQ(__dev_get_by_name(v8, "eth0"), eth0);
    EXPECT_EQ(__dev_get_by_index(v8, eth0->ifindex), eth0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "lo8"), v8->loopback_dev);
    net_device* d = dev_get_by_name(v8, "eth0");
    EXPECT_EQ(d, eth0);
    if (d) dev_put(d);
    // A name of another member clashes; in a later namespace it does not.
    int err = 0;
    EXPECT_EQ(simnet_create(v8, "eth0", CARD_MAC, &err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    net* later = unshare_user();
    EXPECT_EQ(__dev_get_by_name(later, "eth0"), nullptr);
    EXPECT_EQ(__dev_get_by_index(later, eth0->ifindex), nullptr);
    net_device* own = simnet_create(later, "eth0", CARD_MAC, &err);
    ASSERT_NE(own, nullptr) << err;
    EXPECT_EQ(__dev_get_by_name(later, "eth0"), own);
    EXPECT_EQ(__dev_get_by_name(v8, "eth0"), eth0);
    put_net(v8);
    int own_index = own->ifindex;
    leave();   // the namespace goes; its device comes home under a free name
    EXPECT_EQ(net_live_count(), 5);
    EXPECT_EQ(dev_net(own), &init_net);
    EXPECT_EQ(std::string(own->name), "dev" + std::to_string(own_index));
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), eth0);
    simnet_destroy(own);
}

// A device moved into a private namespace goes back to init_net when the
// namespace dies, under its name and index; the namespace's loopback goes
// with it.
TEST_F(Vrf, DevicesOfADyingNamespaceGoBackToInitNet) {
    int index = eth1->ifindex;
    net* later = unshare_user();
    net_device* later_lo = later->loopback_dev;
    ASSERT_NE(later_lo, nullptr);
    rtnl_lock();
    ASSERT_EQ(dev_change_net_namespace(eth1, later, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth1"), nullptr);
    leave();
    EXPECT_EQ(net_live_count(), 5);
    EXPECT_EQ(dev_net(eth1), &init_net);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth1"), eth1);
    EXPECT_EQ(eth1->ifindex, index);
    for_each_net(n)
        for (net_device* d : net_devices(n)) EXPECT_NE(d, later_lo);
}

// unshare refuses flag bits it does not know, before anything changes.
TEST_F(Vrf, UnshareRefusesUnknownFlags) {
    UserScope as(user());
    EXPECT_EQ(sys_unshare(CLONE_NEWNET | 0x1), -EINVAL);
    EXPECT_EQ(sys_unshare(0x80000000UL), -EINVAL);
    EXPECT_EQ(current_net(), &init_net);
    EXPECT_EQ(sys_unshare(0x00000200 /* CLONE_FS */), 0);
}

TEST_F(Vrf, LookupById) {
    net* v16 = nullptr;
    for_each_net(n) if (n->vrfid == 16) v16 = n;
    int before = atomic_read(&v16->count);
    EXPECT_EQ(get_net_ns_by_vrfid(16), v16);
    EXPECT_EQ(atomic_read(&v16->count), before + 1);
    put_net(v16);
    EXPECT_EQ(get_net_ns_by_vrfid(3), nullptr);
    EXPECT_EQ(get_net_ns_by_vrfid(0xff), nullptr);
    net* later = unshare_user();
    net* found = get_net_ns_by_vrfid(0xff);
    EXPECT_EQ(found, later);
    if (found) put_net(found);
    leave();
}

// A namespace whose set-up fails (its /proc/net files, its loopback) is
// not made, and the unshare reports it.
TEST_F(Vrf, UnshareFailsWhenSetUpFails) {
    struct Step { const char* service; int nth; };
    const Step steps[] = {{"create_proc_entry", 1}, {"create_proc_entry", 2}, {"create_proc_entry", 3},
                          {"create_proc_entry", 4}, {"alloc_netdev", 1}};
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(st.service) + " " + std::to_string(st.nth));
        fault_inject(st.service, st.nth);
        {
            UserScope as(user());
            EXPECT_EQ(sys_unshare(CLONE_NEWNET), -ENOMEM);
            EXPECT_EQ(current_net(), &init_net);
        }
        fault_reset();
        work_drain();
        EXPECT_EQ(net_live_count(), 5);
    }
    EXPECT_EQ(read_file("/proc/net/vrfid"), "0\n");
}

TEST_F(Vrf, UeventFilter) {
    net* v2 = get_net_ns_by_vrfid(2);
    net* later = unshare_user();
    kobject_k in_v2{true, v2}, in_later{true, later}, untyped{false, later};
    EXPECT_EQ(kobj_bcast_filter(later, &in_v2), 0);       // a group device reaches everybody
    EXPECT_EQ(kobj_bcast_filter(&init_net, &in_later), 1);
    EXPECT_EQ(kobj_bcast_filter(later, &in_later), 0);
    EXPECT_EQ(kobj_bcast_filter(&init_net, &untyped), 0);
    put_net(v2);
    leave();
}

}  // namespace
