// Routing netlink link messages: requests from pyroute2's encoder, the VRF
// move that keeps name and index, the process move with the group's name
// rule, and malformed attributes answered with the kernel's errors.
#include <cstdio>
#include <set>
#include "kern/printk.h"
#include "sock_env.h"

namespace {

// A link request built here: ifinfomsg then attributes.
struct LinkMsg {
    Frame b;
    LinkMsg(u16 type, s32 index, u16 flags = NLM_F_REQUEST | NLM_F_ACK, u32 seq = 9) : b(32, 0) {
        be16_store(&b[4], type);
        be16_store(&b[6], flags);
        be32_store(&b[8], seq);
        be32_store(&b[20], u32(index));
    }
    LinkMsg& attr(u16 type, const Frame& data, int len_override = -1) {
        size_t at = b.size();
        b.resize(at + ((4 + data.size() + 3) & ~size_t(3)), 0);
        be16_store(&b[at], u16(len_override >= 0 ? len_override : int(4 + data.size())));
        be16_store(&b[at + 2], type);
        std::copy(data.begin(), data.end(), b.begin() + long(at + 4));
        return *this;
    }
    LinkMsg& flags(u32 set, u32 change) {
        be32_store(&b[24], set);
        be32_store(&b[28], change);
        return *this;
    }
    LinkMsg& u32a(u16 type, u32 v) {
        Frame d(4);
        be32_store(d.data(), v);
        return attr(type, d);
    }
    LinkMsg& str(u16 type, const std::string& s) { return attr(type, Frame(s.begin(), s.end() + 1)); }
    Frame done(int len_override = -1) {
        be32_store(&b[0], u32(len_override >= 0 ? len_override : int(b.size())));
        return b;
    }
};

Frame from_hex(const std::string& h) {
    Frame f;
    for (size_t i = 0; i + 1 < h.size(); i += 2) f.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return f;
}

class Rtnl : public SockFixture {
protected:
    void SetUp() override {
        SockFixture::SetUp();
        root = proc();
        nl = sock(root, AF_NETLINK_K, SOCK_RAW_K);
        ASSERT_GE(nl, 3);
    }
    void TearDown() override {
        {
            UserScope as(root);
            sys_close(nl);
        }
        // Devices moved away come home before the fixture removes them.
        rtnl_lock();
        for (net_device* d : {eth0, eth1})
            if (d && dev_net(d) != &init_net) dev_change_net_namespace_nosysfs(d, &init_net);
        rtnl_unlock();
        SockFixture::TearDown();
    }
    // Sends one buffer; the replies that came back.
    std::vector<Frame> request(const Frame& m, task_struct* as = nullptr, int fd = -1) {
        task_struct* t = as ? as : root;
        EXPECT_EQ(send(t, fd < 0 ? nl : fd, m), long(m.size()));
        std::vector<Frame> out;
        for (;;) {
            Received r = recv(t, fd < 0 ? nl : fd, 16384, 0);
            if (r.ret < 0) break;
            out.push_back(r.data);
        }
        return out;
    }
    // The error of the acknowledgement a request gets (1: none came).
    int error_of(const Frame& m, task_struct* as = nullptr, int fd = -1) {
        std::vector<Frame> r = request(m, as, fd);
        if (r.size() != 1 || be16_load(&r[0][4]) != NLMSG_ERROR) return 1;
        return s32(be32_load(&r[0][16]));
    }
    // The attributes of a link reply for ifindex, by type.
    std::map<int, Frame> getlink(int ifindex) {
        std::vector<Frame> r = request(LinkMsg(RTM_GETLINK, ifindex, NLM_F_REQUEST).done());
        std::map<int, Frame> attrs;
        if (r.size() != 1 || be16_load(&r[0][4]) != RTM_NEWLINK) return attrs;
        const Frame& m = r[0];
        for (size_t at = 32; at + 4 <= m.size();) {
            u16 len = be16_load(&m[at]);
            if (len < 4 || at + len > m.size()) break;
            attrs[be16_load(&m[at + 2])] = Frame(m.begin() + long(at + 4), m.begin() + long(at + len));
            at += (len + 3u) & ~3u;
        }
        return attrs;
    }
    task_struct* root = nullptr;
    int nl = -1;
};

TEST_F(Rtnl, RequestsFromPyroute2) {
    std::string cmd = "/usr/bin/python3 " + std::string(CARD_SOURCE_DIR) + "/tests/net/netlink/pyroute2_links.py " +
                      std::to_string(eth0->ifindex);
    std::map<std::string, Frame> msgs;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char name[64], hex[4096];
        while (std::fscanf(p, "%63s %4095s", name, hex) == 2) msgs[name] = from_hex(hex);
        pclose(p);
    }
    ASSERT_EQ(msgs.size(), 4u) << "pyroute2 (python3-pyroute2) did not build the requests";
    int index = eth0->ifindex;
    net* v8 = get_net_ns_by_vrfid(8);

    for (net* n : {&init_net, asf_net, v8}) EXPECT_EQ(__dev_get_by_name(n, "eth0"), eth0);
    fib_route rt;
    ASSERT_EQ(fib_lookup(&init_net, inet_addr(10, 0, 0, 2), &rt), 0);
    EXPECT_EQ(rt.dev, eth0);
    EXPECT_EQ(error_of(msgs["vrf4"]), 0);
    EXPECT_EQ(dev_net(eth0), asf_net);
    // Its IPv4 addresses and their routes stayed behind.
    EXPECT_NE(fib_lookup(&init_net, inet_addr(10, 0, 0, 2), &rt) == 0 && rt.dev == eth0, true);
    ASSERT_TRUE(eth0->ip_ptr);
    EXPECT_TRUE(eth0->ip_ptr->ifa_list.empty());
    EXPECT_EQ(eth0->ifindex, index);
    EXPECT_STREQ(eth0->name, "eth0");
    // Found by the same name and index from every member of the group.
    for (net* n : {&init_net, asf_net, v8}) {
        EXPECT_EQ(__dev_get_by_name(n, "eth0"), eth0);
        EXPECT_EQ(__dev_get_by_index(n, index), eth0);
    }

    EXPECT_EQ(error_of(msgs["alias"]), 0);
    std::map<int, Frame> a = getlink(index);
    ASSERT_TRUE(a.count(IFLA_IFALIAS));
    EXPECT_EQ(std::string(a[IFLA_IFALIAS].begin(), a[IFLA_IFALIAS].end()), std::string("uplink to shelf 2", 18));
    EXPECT_EQ(be32_load(a[IFLA_MTU].data()), 1400u);
    EXPECT_EQ(std::string(a[IFLA_IFNAME].begin(), a[IFLA_IFNAME].end() - 1), "eth0");
    EXPECT_EQ(a[IFLA_STATS].size(), 112u);
    EXPECT_FALSE(a.count(IFLA_VRF));   // never emitted

    // An id no namespace has: the rest of the request still applies.
    EXPECT_EQ(error_of(msgs["vrf_missing"]), 0);
    EXPECT_EQ(dev_net(eth0), asf_net);
    EXPECT_EQ(eth0->mtu, 1300u);

    // The skip attribute cancels the process move; the VRF move still runs.
    EXPECT_EQ(error_of(msgs["pid_skip"]), 0);
    EXPECT_EQ(dev_net(eth0), &init_net);
    EXPECT_EQ(eth0->ifindex, index);
    put_net(v8);
}

TEST_F(Rtnl, ProcessMoveNeedsAFreeGroupName) {
    task_struct* p = proc();
    task_set_net(p, asf_net);
    task_struct* q = proc();
    net* v8 = get_net_ns_by_vrfid(8);
    task_set_net(q, v8);
    int v8_refs = atomic_read(&v8->count);
    int index = eth1->ifindex;
    // The kernel's move finds the device's own name in the target.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, index).u32a(IFLA_NET_NS_PID, u32(p->pid)).done()), -EEXIST);
    EXPECT_EQ(dev_net(eth1), &init_net);
    // Skipped: no move, and no reference on the process's namespace stays.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, index).u32a(IFLA_NET_NS_PID, u32(q->pid)).attr(IFLA_NS_PID_SKIP, {}).done()),
              0);
    EXPECT_EQ(dev_net(eth1), &init_net);
    EXPECT_EQ(atomic_read(&v8->count), v8_refs);
    // A new name no member uses: moved, renamed.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, index).u32a(IFLA_NET_NS_PID, u32(p->pid)).str(IFLA_IFNAME, "eth77").done()),
              0);
    EXPECT_EQ(dev_net(eth1), asf_net);
    EXPECT_STREQ(eth1->name, "eth77");
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, index).u32a(IFLA_NET_NS_PID, 99999).done()), -ESRCH);
    // A later step failing after a move: the request's error and the warning.
    clear_log();
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, index).u32a(IFLA_VRF, 8).attr(IFLA_MAP, Frame(32)).done()), -EOPNOTSUPP);
    EXPECT_EQ(dev_net(eth1), v8);
    EXPECT_NE(log_text().find("<4>A link change request failed with some changes comitted already. Interface eth77 may "
                              "have been left with an inconsistent configuration, please check.\n"),
              std::string::npos);
    // A namespace-local device never moves: the loopbacks are.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, asf_net->loopback_dev->ifindex).u32a(IFLA_VRF, 0).done()), -EINVAL);
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, init_net.loopback_dev->ifindex).u32a(IFLA_NET_NS_PID, u32(p->pid))
                           .str(IFLA_IFNAME, "lo99").done()),
              -EINVAL);
    EXPECT_EQ(dev_net(asf_net->loopback_dev), asf_net);
    eth0->features |= NETIF_F_NETNS_LOCAL;
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, eth0->ifindex).u32a(IFLA_VRF, 4).done()), -EINVAL);
    EXPECT_EQ(dev_net(eth0), &init_net);
    eth0->features = 0;
    task_set_net(p, &init_net);
    task_set_net(q, &init_net);
    put_net(v8);
}

TEST_F(Rtnl, MalformedRequestsGetTheKernelsErrors) {
    int ix = eth0->ifindex;
    std::string long_alias(256, 'x');
    struct Row { const char* what; Frame msg; int want; };
    const Row rows[] = {
        {"zero-length alias", LinkMsg(RTM_SETLINK, ix).attr(IFLA_IFALIAS, {}).done(), -ERANGE},
        {"zero-length name", LinkMsg(RTM_SETLINK, ix).attr(IFLA_IFNAME, {}).done(), -ERANGE},
        {"alias of 256", LinkMsg(RTM_SETLINK, ix).str(IFLA_IFALIAS, long_alias).done(), -ERANGE},
        {"name of 16", LinkMsg(RTM_SETLINK, ix).str(IFLA_IFNAME, "abcdefghijklmnop").done(), -ERANGE},
        {"short u32", LinkMsg(RTM_SETLINK, ix).attr(IFLA_MTU, {0, 1}).done(), -ERANGE},
        {"short vrf", LinkMsg(RTM_SETLINK, ix).attr(IFLA_VRF, {4}).done(), -ERANGE},
        {"short nested", LinkMsg(RTM_NEWLINK, ix).attr(IFLA_LINKINFO, {0, 0}).done(), -ERANGE},
        {"nested empty kind", LinkMsg(RTM_NEWLINK, ix).attr(IFLA_LINKINFO, {0, 4, 0, 1}).done(), -ERANGE},
        {"nested data", LinkMsg(RTM_NEWLINK, ix).attr(IFLA_LINKINFO, {0, 4, 0, 2}).done(), -EOPNOTSUPP},
        {"nested past its parent", LinkMsg(RTM_NEWLINK, ix).attr(IFLA_LINKINFO, {0, 40, 0, 1}).done(), 0},
        {"short vf list", LinkMsg(RTM_SETLINK, ix).attr(IFLA_VFINFO_LIST, {1}).done(), -ERANGE},
        {"type past the maximum", LinkMsg(RTM_SETLINK, ix).u32a(26, 1).done(), -EINVAL},
        {"attribute past the message", LinkMsg(RTM_SETLINK, ix).attr(IFLA_MTU, {0, 0, 5, 0}, 200).done(), 0},
        {"header shorter than ifinfomsg", LinkMsg(RTM_SETLINK, ix).done(20), -EINVAL},
        {"short address", LinkMsg(RTM_SETLINK, ix).attr(IFLA_ADDRESS, {1, 2, 3}).done(), -EINVAL},
        {"no such index", LinkMsg(RTM_SETLINK, 4000).done(), -ENODEV},
        {"no index nor name", LinkMsg(RTM_SETLINK, 0).done(), -EINVAL},
        {"new link without create", LinkMsg(RTM_NEWLINK, 0).str(IFLA_IFNAME, "nope0").done(), -ENODEV},
        {"new link exclusive", LinkMsg(RTM_NEWLINK, ix, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL).done(), -EEXIST},
        {"delete", LinkMsg(RTM_DELLINK, ix).done(), -EOPNOTSUPP},
        {"delete nothing", LinkMsg(RTM_DELLINK, 4000).done(), -ENODEV},
        {"reserved 22 and unknown 8", LinkMsg(RTM_SETLINK, ix).attr(22, {1, 2, 3}).attr(8, {}).done(), 0},
    };
    for (const Row& r : rows) EXPECT_EQ(error_of(r.msg), r.want) << r.what;
    EXPECT_EQ(dev_net(eth0), &init_net);
    EXPECT_EQ(eth0->mtu, 1500u);
    // A message longer than the buffer is not read at all.
    EXPECT_TRUE(request(LinkMsg(RTM_SETLINK, ix).u32a(IFLA_MTU, 1000).done(100)).empty());
    EXPECT_EQ(eth0->mtu, 1500u);
    // The error acknowledgement carries the whole request; a good one its header.
    Frame bad = LinkMsg(RTM_SETLINK, 4000, NLM_F_REQUEST | NLM_F_ACK, 77).done();
    std::vector<Frame> r = request(bad);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(be32_load(&r[0][8]), 77u);
    EXPECT_EQ(Frame(r[0].begin() + 20, r[0].end()), bad);
    // Changes need CAP_NET_ADMIN; reading does not.
    task_struct* u = proc(false);
    int ufd = sock(u, AF_NETLINK_K, SOCK_RAW_K);
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, ix).u32a(IFLA_MTU, 1000).done(), u, ufd), -EPERM);
    EXPECT_EQ(request(LinkMsg(RTM_GETLINK, ix, NLM_F_REQUEST).done(), u, ufd).size(), 1u);
    UserScope as(u);
    sys_close(ufd);
}

// A private namespace keeps names of its own: a VRF move into or out of
// one checks the name there as the kernel's move does.
TEST_F(Rtnl, VrfMoveChecksNamesOfAPrivateNamespace) {
    task_struct* t = proc();
    {
        UserScope as(t);
        ASSERT_EQ(sys_unshare(CLONE_NEWNET), 0);
    }
    net* priv = task_net(t);
    ASSERT_EQ(priv->vrfid, VRFID_PRIVATE);
    net_device* twin = simnet_create(priv, "eth0", HOST5_MAC);
    ASSERT_TRUE(twin);
    int pfd = sock(t, AF_NETLINK_K, SOCK_RAW_K);
    // Into it: its own eth0 refuses ours.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, eth0->ifindex).u32a(IFLA_VRF, VRFID_PRIVATE).done()), -EEXIST);
    EXPECT_EQ(dev_net(eth0), &init_net);
    // Out of it into VRF 4: the group's eth0 refuses it.
    LinkMsg out(RTM_SETLINK, 0);
    EXPECT_EQ(error_of(out.str(IFLA_IFNAME, "eth0").u32a(IFLA_VRF, 4).done(), t, pfd), -EEXIST);
    EXPECT_EQ(dev_net(twin), priv);
    // Down and renamed first, it moves, and takes an index of the group's.
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, twin->ifindex).flags(0, IFF_UP).done(), t, pfd), 0);
    EXPECT_FALSE(twin->flags & IFF_UP);
    LinkMsg ren(RTM_SETLINK, twin->ifindex);
    EXPECT_EQ(error_of(ren.str(IFLA_IFNAME, "eth55").done(), t, pfd), 0);
    EXPECT_EQ(error_of(LinkMsg(RTM_SETLINK, twin->ifindex).u32a(IFLA_VRF, 4).done(), t, pfd), 0);
    EXPECT_EQ(dev_net(twin), asf_net);
    EXPECT_EQ(__dev_get_by_index(&init_net, twin->ifindex), twin);
    std::set<int> idx;
    int devs = 0;
    for_each_net(n) if (n->vrfid != VRFID_PRIVATE) for (net_device* d : net_devices(n)) {
        idx.insert(d->ifindex);
        devs++;
    }
    EXPECT_EQ(int(idx.size()), devs);
    {
        UserScope as(t);
        sys_close(pfd);
    }
    simnet_destroy(twin);
    task_set_net(t, &init_net);
    work_drain();
}

TEST_F(Rtnl, DumpShowsTheSocketsNamespace) {
    std::vector<Frame> all = request(LinkMsg(RTM_GETLINK, 0, NLM_F_REQUEST | NLM_F_DUMP).done());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(be16_load(&all.back()[4]), NLMSG_DONE);
    EXPECT_EQ(all.size(), net_devices(&init_net).size() + 1);
    // Moved into VRF 8, the netlink socket dumps VRF 8's devices.
    EXPECT_EQ(setopt(root, nl, SOL_SOCKET_K, SO_VRF, 8), 0);
    net* v8 = get_net_ns_by_vrfid(8);
    EXPECT_EQ(request(LinkMsg(RTM_GETLINK, 0, NLM_F_REQUEST | NLM_F_DUMP).done()).size(), net_devices(v8).size() + 1);
    put_net(v8);
}

// A card booted again after a reset numbers its netlink sockets as a fresh
// card does: a reply carries the same port id on both.
TEST_F(Rtnl, ReplyPortIdStartsAgainAfterAReset) {
    auto reply_port = [&] {
        std::vector<Frame> r = request(LinkMsg(RTM_GETLINK, eth0->ifindex, NLM_F_REQUEST).done());
        return r.size() == 1 ? be32_load(&r[0][12]) : 0u;
    };
    u32 first = reply_port();
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 3; i++) {
        int fd = sock(root, AF_NETLINK_K, SOCK_RAW_K);
        UserScope as(root);
        sys_close(fd);
    }
    // The fixture's reset, then its boot again.
    TearDown();
    SetUp();
    EXPECT_EQ(reply_port(), first);
}

}  // namespace
