// The test Ethernet device and pcap files.
#include <cstdio>
#include <mutex>
#include "kern/errno.h"
#include "kern/simnet.h"
#include "net/net_internal.h"

namespace {
// Built by placement new inside the device's private area, so its destructor has to be called by
// hand. The mutex guards sent, which the transmit path fills and simnet_tx reads.
struct simnet_priv {
    std::mutex m;
    std::vector<std::vector<u8>> sent;
};

// Takes over the skb and records a flat copy of it; skb_copy_bits gathers fragments and chained
// buffers, so the recorded frame is one run of bytes.
netdev_tx_t simnet_xmit(sk_buff* skb, net_device* dev) {
    auto* p = static_cast<simnet_priv*>(netdev_priv(dev));
    std::vector<u8> frame(skb->len);
    skb_copy_bits(skb, 0, frame.data(), int(skb->len));
    {
        std::lock_guard<std::mutex> g(p->m);
        p->sent.push_back(std::move(frame));
    }
    netdev_queue* q = netdev_get_tx_queue(dev, 0);
    // The counters read skb->len, so they must be updated before the buffer is freed.
    q->tx_packets++;
    q->tx_bytes += skb->len;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void simnet_free(net_device* dev) {
    // The private data lies in the memory that free_netdev gives back, so it is destroyed first.
    static_cast<simnet_priv*>(netdev_priv(dev))->~simnet_priv();
    free_netdev(dev);
}

const net_device_ops simnet_ops = {.ndo_start_xmit = simnet_xmit};
}  // namespace

// The address of the ops table serves as the device's type tag; only simnet_create in this
// namespace's reach hands it out.
bool simnet_is(const net_device* dev) { return dev->netdev_ops == &simnet_ops; }

// On success *err is left untouched; on failure the result is nullptr and err, if given, receives
// a negative errno.
net_device* simnet_create(net* n, const char* name, const u8 mac[6], int* err) {
    net_device* dev = alloc_netdev(sizeof(simnet_priv), name, ether_setup);
    if (!dev) {
        if (err) *err = -ENOMEM;
        return nullptr;
    }
    // The private area is raw storage until here. This must precede every path that can reach
    // simnet_free, which runs the destructor.
    new (netdev_priv(dev)) simnet_priv;
    dev->netdev_ops = &simnet_ops;
    dev->destructor = simnet_free;
    std::memcpy(dev->dev_addr, mac, ETH_ALEN);
    dev_net_set(dev, n);
    rtnl_lock();
    int rc = register_netdevice(dev);
    // Registration and opening happen under one hold of the lock, so no other holder sees the
    // device registered but not yet opened.
    if (!rc) dev_open(dev);
    rtnl_unlock();
    if (rc) {
        simnet_free(dev);
        if (err) *err = rc;
        return nullptr;
    }
    return dev;
}

// unregister_netdev takes the rtnl lock itself, so the caller must not hold it.
void simnet_destroy(net_device* dev) { unregister_netdev(dev); }

int simnet_rx(net_device* dev, const std::vector<u8>& frame) {
    // The extra NET_IP_ALIGN bytes are skipped below: with the usual value of 2, the 14-byte
    // Ethernet header ends at 16 and the IP header is aligned.
    sk_buff* skb = dev_alloc_skb(unsigned(frame.size()) + NET_IP_ALIGN);
    if (!skb) {
        dev->stats.rx_dropped++;
        return NET_RX_DROP;
    }
    skb_reserve(skb, NET_IP_ALIGN);
    if (!frame.empty()) std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    // eth_type_trans reads a whole Ethernet header, so shorter frames, empty ones included, are
    // counted as length errors and dropped first.
    if (frame.size() < ETH_HLEN) {
        dev->stats.rx_length_errors++;
        dev->stats.rx_errors++;
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += frame.size();
    skb->protocol = eth_type_trans(skb, dev);
    return netif_rx_ni(skb);
}

std::vector<std::vector<u8>> simnet_tx(net_device* dev, bool take) {
    auto* p = static_cast<simnet_priv*>(netdev_priv(dev));
    std::lock_guard<std::mutex> g(p->m);
    // Copy and clear happen under one lock, so a frame sent meanwhile is either in this result or
    // kept for the next call.
    std::vector<std::vector<u8>> out = p->sent;
    if (take) p->sent.clear();
    return out;
}

// ---- pcap ------------------------------------------------------------------------------------
bool pcap_write(const std::string& path, const std::vector<std::vector<u8>>& frames) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    u8 gh[24];
    le32_store(gh, 0xA1B2C3D4);
    gh[4] = 2; gh[5] = 0; gh[6] = 4; gh[7] = 0;       // version 2.4, little-endian fields
    std::memset(gh + 8, 0, 8);
    le32_store(gh + 16, 65535);
    le32_store(gh + 20, 1);                            // LINKTYPE_ETHERNET
    bool ok = std::fwrite(gh, 1, sizeof gh, f) == sizeof gh;
    u32 sec = 0;
    for (const auto& fr : frames) {
        u8 rh[16];
        // Timestamps are the frame's position in whole seconds, 0, 1, 2 and so on, which makes the
        // output depend only on the frames.
        le32_store(rh, sec++);
        le32_store(rh + 4, 0);
        le32_store(rh + 8, u32(fr.size()));
        le32_store(rh + 12, u32(fr.size()));
        ok = ok && std::fwrite(rh, 1, 16, f) == 16 && std::fwrite(fr.data(), 1, fr.size(), f) == fr.size();
    }
    // fclose comes first so that the file is closed even after a failed write; its own result
    // counts because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

bool pcap_read(const std::string& path, std::vector<std::vector<u8>>* frames) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<u8> all;
    u8 buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    std::fclose(f);
    if (all.size() < 24) return false;
    bool le;
    if (le32_load(all.data()) == 0xA1B2C3D4 || le32_load(all.data()) == 0xA1B23C4D) le = true;
    else if (be32_load(all.data()) == 0xA1B2C3D4 || be32_load(all.data()) == 0xA1B23C4D) le = false;
    else return false;
    // Reads a header field in the byte order that the magic number revealed.
    auto rd = [&](size_t off) { return le ? le32_load(&all[off]) : be32_load(&all[off]); };
    size_t off = 24;
    frames->clear();
    while (off + 16 <= all.size()) {
        u32 incl = rd(off + 8);
        off += 16;
        // The loop condition guarantees that off is within the file, so the subtraction cannot
        // wrap, and a huge incl is caught without adding it to off. Frames read before a bad
        // record stay in *frames.
        if (incl > all.size() - off) return false;
        frames->emplace_back(all.begin() + long(off), all.begin() + long(off + incl));
        off += incl;
    }
    // Leftover bytes too few for a record header make the result false. A 100-byte file with one
    // 60-byte frame goes 24, 40, 100 and succeeds.
    return off == all.size();
}
