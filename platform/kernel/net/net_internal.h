// What the network core's files share among themselves.  Only this folder
// includes it.
#pragma once
#include "kern/inet.h"

// net_namespace.cpp
// Every file's state back to boot (kernel_reset).
void net_core_reset();
void dev_core_reset();
void inet_core_reset();
void ip_frags_free(net* n);          // ipv4.cpp: a going namespace's reassembly queues
// dev.cpp: the namespace's own hashes.
void netdev_hash_add(net_device* dev);
void netdev_hash_del(net_device* dev);
// net_sysfs.cpp
void netdev_sysfs_add(net_device* dev);
void netdev_sysfs_del(net_device* dev);
void netdev_sysfs_reset();
// ipv4.cpp
void ip_rcv_init();
void in_dev_destroy(net_device* dev);
// route.cpp: the cache emptied (kernel_reset)
void route_cache_reset();
// x_tables.cpp: the extensions and socket options forgotten (kernel_reset)
void xt_core_reset();
// arp.cpp, icmp.cpp, udp.cpp, tcp.cpp
void arp_core_reset();
void sock_core_reset();
void icmp_core_reset();
