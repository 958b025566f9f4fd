// Bringing the stack up: the device layer's initcall (softirq, loopbacks,
// device clean-up per namespace) and IPv4's (packet types, protocols, the
// device configuration notifier, /proc/net/snmp and /proc/net/netstat).
#include <cstdio>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/route.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "net/net_internal.h"

// Wires the network stack into boot and into namespace lifetime. At boot, net_dev_init sets up
// softirq handling and the per-namespace device hooks; inet_init then connects IPv4 by registering
// a device notifier, protocol handlers, packet types and the per-namespace proc files. From then
// on, control arrives through callbacks: device events reach inetdev_event, which creates or
// destroys a device's IPv4 configuration, and a read of a proc file runs a show function that
// formats the counters of one namespace. The name tables and the counter tables are matched by
// position, so their order is part of the output format.
extern pernet_operations loopback_net_ops;   // drivers/net/loopback.cpp
void net_core_init_softirq();                // dev.cpp

namespace {

// Devices left in a dying namespace go back to init_net, under their own
// name when it is free there, else as "dev<index>"; only the ones that
// cannot leave (the loopback, which its own exit takes) stay behind.
void default_device_exit(net* n) {
    // The RTNL lock is held over the whole walk, so the device list and the loopback_dev
    // comparison stay consistent while devices are moved or unregistered.
    rtnl_lock();
    for (net_device* dev : net_devices(n)) {
        if (dev == n->loopback_dev) continue;
        // A device marked namespace-local may not change namespace, so it is unregistered instead
        // of being offered to init_net.
        if (dev->features & NETIF_F_NETNS_LOCAL) {
            unregister_netdevice(dev);
            continue;
        }
        char fb_name[IFNAMSIZ];
        std::snprintf(fb_name, sizeof fb_name, "dev%d", dev->ifindex);
        // fb_name is built from the ifindex before the call because the move needs a fallback at
        // hand if init_net already has a device of that name. Index 7, for instance, gives "dev7".
        if (int err = dev_change_net_namespace(dev, &init_net, fb_name)) {
            // The kernel stops here; the device goes rather than the card.
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
            unregister_netdevice(dev);
        }
    }
    rtnl_unlock();
}
pernet_operations default_device_ops = {.exit = default_device_exit};

int net_dev_init() {
    net_core_init_softirq();
    // The loopback is registered before the default device handler. Pernet exit handlers run in
    // reverse order of registration, so default_device_exit still finds a valid loopback_dev to
    // skip.
    if (register_pernet_device(&loopback_net_ops)) return -ENOMEM;
    if (register_pernet_device(&default_device_ops)) return -ENOMEM;
    return 0;
}
subsys_initcall(net_dev_init);

// ---- IPv4 --------------------------------------------------------------------------------
packet_type ip_packet_type = {.type = htons(ETH_P_IP), .func = ip_rcv};
packet_type arp_packet_type = {.type = htons(ETH_P_ARP), .func = arp_rcv};
const net_protocol icmp_protocol = {.handler = icmp_rcv, .no_policy = 1};
const net_protocol udp_protocol = {.handler = udp_rcv, .err_handler = udp_err, .no_policy = 1};
const net_protocol udplite_protocol = {.handler = udplite_rcv, .err_handler = udplite_err, .no_policy = 1};
const net_protocol tcp_protocol = {.handler = tcp_v4_rcv, .err_handler = nullptr, .no_policy = 1};

// Runs for device events in all namespaces and returns NOTIFY_DONE whatever happens, so a failed
// allocation in inetdev_init does not veto the device's registration.
int inetdev_event(notifier_block*, unsigned long event, void* ptr) {
    auto* dev = static_cast<net_device*>(ptr);
    switch (event) {
    case NETDEV_REGISTER:
        inetdev_init(dev);
        break;
    case NETDEV_UNREGISTER:
        // Also a move to another namespace: the addresses, their routes and
        // the neighbours stay behind.
        in_dev_destroy(dev);
        // Neighbour entries refer to the device, so they are flushed along with its addresses and
        // routes.
        neigh_flush_dev(dev);
        break;
    case NETDEV_UP:
        if ((dev->flags & IFF_LOOPBACK) && dev->ip_ptr && dev->ip_ptr->ifa_list.empty())
            inet_addr_add(dev, inet_addr(127, 0, 0, 1), 8);
        break;
    }
    return NOTIFY_DONE;
}
notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

// /proc/net/snmp as the kernel prints it.
const char* const ip_names[] = {"InReceives", "InHdrErrors", "InAddrErrors", "ForwDatagrams", "InUnknownProtos",
                                "InDiscards", "InDelivers", "OutRequests", "OutDiscards", "OutNoRoutes",
                                "ReasmTimeout", "ReasmReqds", "ReasmOKs", "ReasmFails", "FragOKs", "FragFails",
                                "FragCreates"};
// Counter indexes in the order of ip_names: entry i here supplies the value under name i. Both
// hold 17 entries, and a name added to one needs its index at the same place in the other.
const int ip_fields[] = {IPSTATS_MIB_INRECEIVES, IPSTATS_MIB_INHDRERRORS, IPSTATS_MIB_INADDRERRORS,
                         IPSTATS_MIB_OUTFORWDATAGRAMS, IPSTATS_MIB_INUNKNOWNPROTOS, IPSTATS_MIB_INDISCARDS,
                         IPSTATS_MIB_INDELIVERS, IPSTATS_MIB_OUTREQUESTS, IPSTATS_MIB_OUTDISCARDS,
                         IPSTATS_MIB_OUTNOROUTES, IPSTATS_MIB_REASMTIMEOUT, IPSTATS_MIB_REASMREQDS,
                         IPSTATS_MIB_REASMOKS, IPSTATS_MIB_REASMFAILS, IPSTATS_MIB_FRAGOKS,
                         IPSTATS_MIB_FRAGFAILS, IPSTATS_MIB_FRAGCREATES};
// Pairs an ICMP type with the suffix used in the header, where "Echos" becomes "InEchos" and
// "OutEchos". The per-type counters are read by type, so the order of the rows affects the columns
// alone.
struct IcmpName { u8 type; const char* name; };
const IcmpName icmp_names[] = {{ICMP_DEST_UNREACH, "DestUnreachs"}, {ICMP_TIME_EXCEEDED, "TimeExcds"},
                               {ICMP_PARAMETERPROB, "ParmProbs"}, {ICMP_SOURCE_QUENCH, "SrcQuenchs"},
                               {ICMP_REDIRECT, "Redirects"}, {ICMP_ECHO, "Echos"}, {ICMP_ECHOREPLY, "EchoReps"},
                               {ICMP_TIMESTAMP, "Timestamps"}, {ICMP_TIMESTAMPREPLY, "TimestampReps"},
                               {ICMP_ADDRESS, "AddrMasks"}, {ICMP_ADDRESSREPLY, "AddrMaskReps"}};
// Unlike the IP names, these have no index table: snmp_seq_show prints the counters from 0
// upwards, so the names must follow the order of the TCP counter enum. The same holds for
// udp_names, which also serves UDP-Lite.
const char* const tcp_names[] = {"ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets", "CurrEstab",
                                 "InSegs", "OutSegs", "RetransSegs", "InErrs", "OutRsts"};
const char* const udp_names[] = {"InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors", "SndbufErrors"};

// Prints each protocol as two lines with the same prefix, names first and values second. Readers
// pair them by column, so a column added to one line must be added to the other at the same
// position.
int snmp_seq_show(seq_file* m, void*) {
    net* n = static_cast<net*>(m->private_);
    auto& mib = n->mib;
    seq_puts(m, "Ip: Forwarding DefaultTTL");
    for (const char* s : ip_names) seq_printf(m, " %s", s);
    // The forwarding column follows the SNMP convention, 1 for a router and 2 for a host, and not
    // the 0 or 1 kept in devconf_all.
    seq_printf(m, "\nIp: %d %d", n->ipv4.devconf_all.forwarding ? 1 : 2, 64);
    for (int f : ip_fields) seq_printf(m, " %llu", (unsigned long long)mib.ip.get(f));
    seq_puts(m, "\nIcmp: InMsgs InErrors");
    for (auto& e : icmp_names) seq_printf(m, " In%s", e.name);
    seq_puts(m, " OutMsgs OutErrors");
    for (auto& e : icmp_names) seq_printf(m, " Out%s", e.name);
    seq_printf(m, "\nIcmp: %llu %llu", (unsigned long long)mib.icmp.get(ICMP_MIB_INMSGS),
               (unsigned long long)mib.icmp.get(ICMP_MIB_INERRORS));
    for (auto& e : icmp_names) seq_printf(m, " %llu", (unsigned long long)mib.icmp_in.get(e.type));
    seq_printf(m, " %llu %llu", (unsigned long long)mib.icmp.get(ICMP_MIB_OUTMSGS),
               (unsigned long long)mib.icmp.get(ICMP_MIB_OUTERRORS));
    for (auto& e : icmp_names) seq_printf(m, " %llu", (unsigned long long)mib.icmp_out.get(e.type));
    // IcmpMsg: the types seen, in and out.
    std::string names, values;
    // Both strings grow in step, so names and values stay aligned. With 3 messages of type 8
    // received and 2 of type 0 sent, the lines read "IcmpMsg: OutType0 InType8" and "IcmpMsg: 2
    // 3".
    for (int t = 0; t < 256; t++) {
        if (u64 v = mib.icmp_in.get(t)) { names += " InType" + std::to_string(t); values += " " + std::to_string(v); }
        if (u64 v = mib.icmp_out.get(t)) { names += " OutType" + std::to_string(t); values += " " + std::to_string(v); }
    }
    // With no ICMP message counted, both IcmpMsg lines are left out rather than printed empty.
    if (!names.empty()) seq_printf(m, "\nIcmpMsg:%s\nIcmpMsg:%s", names.c_str(), values.c_str());
    seq_puts(m, "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn");
    for (const char* s : tcp_names) seq_printf(m, " %s", s);
    seq_puts(m, "\nTcp: 1 200 120000 -1");
    for (int i = 0; i < __TCP_MIB_MAX; i++) seq_printf(m, " %llu", (unsigned long long)mib.tcp.get(i));
    seq_puts(m, "\nUdp:");
    for (const char* s : udp_names) seq_printf(m, " %s", s);
    seq_puts(m, "\nUdp:");
    for (int i = 0; i < __UDP_MIB_MAX; i++) seq_printf(m, " %llu", (unsigned long long)mib.udp.get(i));
    seq_puts(m, "\nUdpLite:");
    for (const char* s : udp_names) seq_printf(m, " %s", s);
    seq_puts(m, "\nUdpLite:");
    for (int i = 0; i < __UDP_MIB_MAX; i++) seq_printf(m, " %llu", (unsigned long long)mib.udplite.get(i));
    seq_putc(m, '\n');
    return 0;
}

int netstat_seq_show(seq_file* m, void*) {
    net* n = static_cast<net*>(m->private_);
    auto& ip = n->mib.ip;
    seq_puts(m, "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts\n");
    seq_printf(m, "IpExt: %llu %llu %llu %llu %llu %llu\n", (unsigned long long)ip.get(IPSTATS_MIB_INNOROUTES),
               (unsigned long long)ip.get(IPSTATS_MIB_INTRUNCATEDPKTS), (unsigned long long)ip.get(IPSTATS_MIB_INMCASTPKTS),
               (unsigned long long)ip.get(IPSTATS_MIB_OUTMCASTPKTS), (unsigned long long)ip.get(IPSTATS_MIB_INBCASTPKTS),
               (unsigned long long)ip.get(IPSTATS_MIB_OUTBCASTPKTS));
    return 0;
}

// The namespace passed to single_open becomes the seq_file's private pointer, which the show
// function casts back to net. The counters shown are thus those of the namespace found at open
// time.
int snmp_open(inode*, file* f) { return single_open(f, snmp_seq_show, proc_net_open_net()); }
int netstat_open(inode*, file* f) { return single_open(f, netstat_seq_show, proc_net_open_net()); }
const file_operations snmp_fops = {.llseek = seq_lseek, .read = seq_read, .open = snmp_open, .release = single_release};
const file_operations netstat_fops = {.llseek = seq_lseek, .read = seq_read, .open = netstat_open, .release = single_release};

int ip_proc_init_net(net* n) {
    if (proc_net_create(n, "snmp", 0444, &snmp_fops)) return -ENOMEM;
    // If the second file cannot be created, the first is removed again, so a failed init leaves no
    // entry behind.
    if (proc_net_create(n, "netstat", 0444, &netstat_fops)) {
        proc_net_remove(n, "snmp");
        return -ENOMEM;
    }
    return 0;
}
void ip_proc_exit_net(net* n) {
    proc_net_remove(n, "netstat");
    proc_net_remove(n, "snmp");
}
pernet_operations ip_proc_ops = {.init = ip_proc_init_net, .exit = ip_proc_exit_net};
pernet_operations ipv4_frags_ops = {.exit = ip_frags_free};

int inet_init() {
    // The notifier goes in before the loop over existing devices below. A device seen by both is
    // harmless, because inetdev_init returns the configuration that is already there.
    register_netdevice_notifier(&ip_netdev_notifier);
    // Protocol handlers are in place before dev_add_pack lets packets in, so the first datagram
    // delivered already finds its transport.
    inet_add_protocol(&icmp_protocol, IPPROTO_ICMP);
    inet_add_protocol(&udp_protocol, IPPROTO_UDP);
    inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE);
    inet_add_protocol(&tcp_protocol, IPPROTO_TCP);
    dev_add_pack(&arp_packet_type);
    dev_add_pack(&ip_packet_type);
    register_pernet_subsys(&ip_proc_ops);
    register_pernet_subsys(&ipv4_frags_ops);
    rt_cache_start_worker();
    // Devices registered before IPv4 came up get their configuration now.
    for_each_net(n)
        for (net_device* dev : net_devices(n)) inetdev_init(dev);
    return 0;
}
// The fs level runs after the subsys level, so net_dev_init has finished by the time this
// registers its packet types and walks the devices.
fs_initcall(inet_init);

}  // namespace

void net_core_reset() {
    dev_core_reset();
    inet_core_reset();
    xt_core_reset();
    arp_core_reset();
    sock_core_reset();
    icmp_core_reset();
}
