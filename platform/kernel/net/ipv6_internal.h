// What the IPv6 files share among themselves.  Only this folder includes it.
#pragma once
#include "kern/ipv6.h"
#include "net/net_internal.h"

// ipv6_exthdrs.cpp
void ipv6_exthdrs_init();
void ip6_frags_free(net* n);
// icmpv6.cpp
void icmpv6_init();
void icmpv6_reset();
// ipv6_sock.cpp
void ipv6_sock_init();
void ipv6_sock_reset();
