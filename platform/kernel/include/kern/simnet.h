// A plain Ethernet device for tests and cardsim: what it transmits is kept
// in order, and frames are handed to it as if they came off the wire.
#pragma once
#include <string>
#include <vector>
#include "kern/netdevice.h"

// Registers "name" in n with the given address, up.  nullptr on failure
// (errno in *err).
net_device* simnet_create(net* n, const char* name, const u8 mac[6], int* err = nullptr);
void simnet_destroy(net_device* dev);
bool simnet_is(const net_device* dev);
// A received frame: the buffer is built as a driver does (headroom,
// eth_type_trans) and goes through netif_rx_ni.  Returns netif_rx's answer.
int simnet_rx(net_device* dev, const std::vector<u8>& frame);
// The frames sent so far (and forgets them when take is true).
std::vector<std::vector<u8>> simnet_tx(net_device* dev, bool take = true);
// Writes frames as a pcap file (Ethernet link type); false on an I/O error.
bool pcap_write(const std::string& path, const std::vector<std::vector<u8>>& frames);
// Reads every frame of a pcap file (either byte order); false when it is not one.
bool pcap_read(const std::string& path, std::vector<std::vector<u8>>* frames);
