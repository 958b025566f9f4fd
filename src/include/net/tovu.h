// The tovu device of VRF 8.
#pragma once
#include "kern/netdevice.h"

extern net_device* tovu_dev;   // the registered device, or nullptr
netdev_tx_t tovu_xmit(sk_buff* skb, net_device* dev);
int tovu_rcv(sk_buff* skb, net_device* dev);
void tovu_setup(net_device* dev);
int tovu_init();
void tovu_net_exit();
