// IPv6 extension headers: the option TLVs of the hop-by-hop and
// destination options headers, the routing header, the fragment header
// with reassembly, "no next header", and the walk over the headers that
// ICMPv6 errors quote.  Every header is read through offsets checked
// against what the packet holds: a length byte never takes a read past it.
#include <algorithm>
#include <new>
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "kern/printk.h"
#include "net/ipv6_internal.h"

namespace {

constexpr u8 IPV6_TLV_PAD1 = 0, IPV6_TLV_PADN = 1, IPV6_TLV_ROUTERALERT = 5, IPV6_TLV_JUMBO = 0xC2;

inet6_dev* skb_idev(const sk_buff* skb) {
    dst_entry* d = skb_dst(skb);
    return d ? ip6_dst_idev(d) : __in6_dev_get(skb->dev);
}
net* skb_net(const sk_buff* skb) { return dev_net(skb->dev); }

// An option nobody handles: its two top bits say what to do.
bool ip6_tlvopt_unknown(sk_buff* skb, int optoff) {
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0:   // skip it
        return true;
    case 1:   // drop the packet
        break;
    case 3:   // an error unless the destination is multicast, and drop
        if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr())) break;
        [[fallthrough]];
    case 2:   // an error whatever the destination, and drop
        icmpv6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
        return false;
    }
    kfree_skb(skb);
    return false;
}

bool ipv6_hop_ra(sk_buff* skb, int optoff) {
    const u8* nh = skb_network_header(skb);
    if (nh[optoff + 1] == 2) {
        IP6CB(skb)->ra = u16(optoff);
        return true;
    }
    if (net_ratelimit()) printk(KERN_DEBUG "ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
    kfree_skb(skb);
    return false;
}

bool ipv6_hop_jumbo(sk_buff* skb, int optoff) {
    const u8* nh = skb_network_header(skb);
    net* n = skb_net(skb);
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        if (net_ratelimit())
            printk(KERN_DEBUG "ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
        IP6_INC_STATS(n, skb_idev(skb), IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return false;
    }
    u32 pkt_len = be32_load(nh + optoff + 2);
    if (pkt_len <= IPV6_MAXPLEN) {
        IP6_INC_STATS(n, skb_idev(skb), IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
        return false;
    }
    if (ipv6_hdr(skb).payload_len()) {
        IP6_INC_STATS(n, skb_idev(skb), IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
        return false;
    }
    if (pkt_len > skb->len - IPV6_HDRLEN) {
        IP6_INC_STATS(n, skb_idev(skb), IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb(skb);
        return false;
    }
    if (pskb_trim(skb, pkt_len + IPV6_HDRLEN)) {
        kfree_skb(skb);
        return false;
    }
    return true;
}

struct tlvtype_proc { int type; bool (*func)(sk_buff*, int); };
const tlvtype_proc tlvprochopopt_lst[] = {{IPV6_TLV_ROUTERALERT, ipv6_hop_ra}, {IPV6_TLV_JUMBO, ipv6_hop_jumbo}, {-1, nullptr}};
const tlvtype_proc tlvprocdestopt_lst[] = {{-1, nullptr}};

// The options of the header at the transport header (linear: the caller
// pulled all of it).  false: the packet was consumed.
bool ip6_parse_tlv(const tlvtype_proc* procs, sk_buff* skb) {
    const u8* nh = skb_network_header(skb);
    int off = int(skb_network_header_len(skb));
    int len = (skb_transport_header(skb)[1] + 1) << 3;
    if (skb_transport_offset(skb) + len > int(skb_headlen(skb))) goto bad;
    off += 2;
    len -= 2;
    while (len > 0) {
        if (nh[off] == IPV6_TLV_PAD1) {
            off += 1;
            len -= 1;
            continue;
        }
        // An option's length byte must itself lie inside the header.
        if (len < 2) goto bad;
        int optlen = nh[off + 1] + 2;
        if (nh[off] != IPV6_TLV_PADN) {
            if (optlen > len) goto bad;
            const tlvtype_proc* curr = procs;
            for (; curr->type >= 0; curr++)
                if (curr->type == nh[off]) {
                    if (!curr->func(skb, off)) return false;
                    break;
                }
            if (curr->type < 0 && !ip6_tlvopt_unknown(skb, off)) return false;
            nh = skb_network_header(skb);
        }
        off += optlen;
        len -= optlen;
    }
    if (len == 0) return true;
bad:
    kfree_skb(skb);
    return false;
}

// Pulls the whole header at the transport header: 8 bytes, then its length.
bool exthdr_pull(sk_buff* skb) {
    int toff = skb_transport_offset(skb);
    return pskb_may_pull(skb, unsigned(toff + 8)) &&
           pskb_may_pull(skb, unsigned(toff + ((skb_transport_header(skb)[1] + 1) << 3)));
}

int ipv6_destopt_rcv(sk_buff* skb) {
    net* n = skb_net(skb);
    inet6_dev* idev = skb_idev(skb);
    if (!exthdr_pull(skb)) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    u16 dstbuf = u16(skb_network_header_len(skb));
    IP6CB(skb)->lastopt = IP6CB(skb)->dst1 = dstbuf;
    if (ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
        skb->transport_header += (skb_transport_header(skb)[1] + 1) << 3;
        IP6CB(skb)->nhoff = dstbuf;
        return 1;
    }
    IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
    return -1;
}

// Source routing is refused: a routing header with segments left is a
// parameter problem at its type; one with none left is skipped.
int ipv6_rthdr_rcv(sk_buff* skb) {
    net* n = skb_net(skb);
    inet6_dev* idev = skb_idev(skb);
    if (!exthdr_pull(skb)) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr()) || skb->pkt_type != PACKET_HOST) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    const u8* hdr = skb_transport_header(skb);
    if (hdr[3] == 0) {
        IP6CB(skb)->lastopt = IP6CB(skb)->srcrt = u16(skb_network_header_len(skb));
        IP6CB(skb)->nhoff = u16(hdr - skb_network_header(skb));
        skb->transport_header += (hdr[1] + 1) << 3;
        IP6CB(skb)->dst0 = IP6CB(skb)->dst1;
        IP6CB(skb)->dst1 = 0;
        return 1;
    }
    IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
    icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(hdr + 2 - skb_network_header(skb)));
    return -1;
}

int ipv6_nodata_rcv(sk_buff* skb) {
    kfree_skb(skb);
    return 0;
}

}  // namespace

int ipv6_parse_hopopts(sk_buff* skb) {
    if (!pskb_may_pull(skb, IPV6_HDRLEN + 8) ||
        !pskb_may_pull(skb, IPV6_HDRLEN + ((skb_transport_header(skb)[1] + 1u) << 3))) {
        kfree_skb(skb);
        return -1;
    }
    IP6CB(skb)->hop = IPV6_HDRLEN;
    if (ip6_parse_tlv(tlvprochopopt_lst, skb)) {
        skb->transport_header += (skb_transport_header(skb)[1] + 1) << 3;
        IP6CB(skb)->nhoff = IPV6_HDRLEN;
        return 1;
    }
    return -1;
}

int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp) {
    u8 nexthdr = *nexthdrp;
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE) return -1;
        u8 buf[2];
        const u8* hp = skb_header_pointer(skb, start, 2, buf);
        if (!hp) return -1;
        int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u8 fb[2];
            const u8* fp = skb_header_pointer(skb, start + 2, 2, fb);
            if (!fp) return -1;
            if (be16_load(fp) & ~0x7) break;   // a later fragment: what follows is not a header
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = (hp[1] + 2) << 2;
        } else {
            hdrlen = (hp[1] + 1) << 3;
        }
        nexthdr = hp[0];
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

// ---- Reassembly ------------------------------------------------------------------------------
struct frag_queue {
    net* n = nullptr;
    in6_addr saddr, daddr;
    u32 id = 0;
    struct frag { unsigned offset, end; sk_buff* skb; int payload_off; };
    std::vector<frag> frags;     // by offset
    unsigned len = 0;            // the whole payload once the last fragment came
    unsigned meat = 0;
    bool first_in = false, last_in = false;
    int iif = 0;                 // where the first fragment came in
    u32 mem = 0;
    timer_list timer;
};

namespace {

void fq_free(frag_queue* fq) {
    for (auto& f : fq->frags) kfree_skb(f.skb);
    delete fq;
}

void fq_unlink(frag_queue* fq) {
    if (netns_ipv6* v6 = net_ipv6(fq->n)) {
        std::erase(v6->frags, fq);
        v6->frag_mem -= fq->mem;
    }
    fq->mem = 0;
}

// Over the memory bound: the oldest queues go first (caller holds frag_lock).
void ip6_evictor(net* n, netns_ipv6* v6) {
    while (v6->frag_mem > v6->frag_high_thresh && !v6->frags.empty()) {
        frag_queue* fq = v6->frags.front();
        fq_unlink(fq);
        del_timer(&fq->timer);
        fq_free(fq);
        IP6_INC_STATS(n, nullptr, IPSTATS_MIB_REASMFAILS);
    }
}

// Too long in the queue: counted, the sender told when the first fragment
// came, freed.
void ip6_frag_expire(unsigned long data) {
    auto* fq = reinterpret_cast<frag_queue*>(data);
    net* n = fq->n;
    netns_ipv6* v6 = net_ipv6(n);
    sk_buff* head = nullptr;
    if (v6) {
        SpinLockIrqSave hold(v6->frag_lock);
        fq_unlink(fq);
    }
    IP6_INC_STATS(n, nullptr, IPSTATS_MIB_REASMTIMEOUT);
    IP6_INC_STATS(n, nullptr, IPSTATS_MIB_REASMFAILS);
    if (fq->first_in && !fq->frags.empty() && fq->frags.front().offset == 0) {
        head = fq->frags.front().skb;
        fq->frags.erase(fq->frags.begin());
    }
    if (head) {
        // The device may have gone meanwhile: it is looked up again.
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(n, fq->iif);
        if (dev) {
            head->dev = dev;
            icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0, dev);
        }
        head->dev = nullptr;
        rcu_read_unlock();
        kfree_skb(head);
    }
    fq_free(fq);
}

// Joins the fragments into skb (the one that completed the queue): the
// first fragment's headers before its fragment header, the next-header
// byte that named the fragment header now naming what it carried, then
// the payloads in order.  false: skb is left to the caller to free.
bool ip6_frag_reasm(frag_queue* fq, sk_buff* skb, unsigned* nhoff_out) {
    const frag_queue::frag& first = fq->frags.front();
    sk_buff* head = first.skb;
    // The unfragmentable part ends at the head's fragment header.
    unsigned unfrag = unsigned(head->data + first.payload_off - 8 - skb_network_header(head));
    unsigned nhoff = IP6CB(head)->nhoff;
    unsigned total = unfrag + fq->len;
    if (total - IPV6_HDRLEN > IPV6_MAXPLEN) {
        if (net_ratelimit()) printk(KERN_DEBUG "ip6_frag_reasm: payload len = %u\n", total - IPV6_HDRLEN);
        return false;
    }
    std::vector<u8> buf(total);
    if (skb_copy_bits(head, int(skb_network_header(head) - head->data), buf.data(), int(unfrag))) return false;
    u8 fnexthdr;
    if (skb_copy_bits(head, first.payload_off - 8, &fnexthdr, 1)) return false;
    buf[nhoff] = fnexthdr;
    for (const auto& f : fq->frags)
        if (skb_copy_bits(f.skb, f.payload_off, buf.data() + unfrag + f.offset, int(f.end - f.offset))) return false;
    be16_store(buf.data() + 4, u16(total - IPV6_HDRLEN));
    // Rebuild skb around the whole datagram.
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    if (pskb_trim(skb, 0)) return false;
    if (skb_tailroom(skb) < int(total) && pskb_expand_head(skb, 0, int(total) - skb_tailroom(skb), GFP_ATOMIC))
        return false;
    std::memcpy(skb_put(skb, total), buf.data(), total);
    skb_reset_network_header(skb);
    skb->transport_header = skb->network_header + unfrag;
    skb->ip_summed = CHECKSUM_NONE;
    *nhoff_out = nhoff;
    return true;
}

int ipv6_frag_rcv(sk_buff* skb) {
    net* n = skb_net(skb);
    inet6_dev* idev = skb_idev(skb);
    netns_ipv6* v6 = net_ipv6(n);
    IP6_INC_STATS(n, idev, IPSTATS_MIB_REASMREQDS);
    if (ipv6_hdr(skb).payload_len() == 0 || !pskb_may_pull(skb, unsigned(skb_transport_offset(skb) + 8))) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(skb_network_header_len(skb)));
        return -1;
    }
    const u8* nh = skb_network_header(skb);
    const u8* fhdr = skb_transport_header(skb);
    u16 frag_off = be16_load(fhdr + 2);
    if (!(frag_off & 0xFFF9)) {
        // Not fragmented at all: a fragment header of its own.
        skb->transport_header += 8;
        IP6_INC_STATS(n, idev, IPSTATS_MIB_REASMOKS);
        IP6CB(skb)->nhoff = u16(fhdr - nh);
        return 1;
    }
    if (!v6) {
        kfree_skb(skb);
        return -1;
    }
    unsigned offset = frag_off & ~7u;
    unsigned end = offset + (ipv6_hdr(skb).payload_len() - unsigned(fhdr + 8 - (nh + IPV6_HDRLEN)));
    bool more = frag_off & 1;
    int prob_pos = -1;
    bool failed = false;
    sk_buff* done = nullptr;
    unsigned nhoff = 0;
    frag_queue* finished = nullptr;
    {
        SpinLockIrqSave hold(v6->frag_lock);
        ip6_evictor(n, v6);
        frag_queue* fq = nullptr;
        u32 id = be32_load(fhdr + 4);
        in6_addr s = ipv6_hdr(skb).saddr(), d = ipv6_hdr(skb).daddr();
        for (frag_queue* c : v6->frags)
            if (c->id == id && c->saddr == s && c->daddr == d) fq = c;
        if (!fq) {
            fq = new (std::nothrow) frag_queue;
            if (!fq) {
                failed = true;
                goto out;
            }
            fq->n = n;
            fq->saddr = s;
            fq->daddr = d;
            fq->id = id;
            setup_timer(&fq->timer, ip6_frag_expire, reinterpret_cast<unsigned long>(fq));
            fq->timer.name = "ip6_frag_expire";
            mod_timer(&fq->timer, jiffies + u32(v6->frag_timeout));
            v6->frags.push_back(fq);
        }
        if (end > IPV6_MAXPLEN || end < offset) {
            prob_pos = int(fhdr + 2 - nh);
            goto out;
        }
        if (!more) {
            if (end < fq->len || (fq->last_in && end != fq->len)) goto err_queue;
            fq->last_in = true;
            fq->len = end;
        } else {
            // A fragment that is not the last carries whole 8-byte units.
            if (end & 7) {
                prob_pos = 4;
                goto out;
            }
            if (end > fq->len) {
                if (fq->last_in) goto err_queue;
                fq->len = end;
            }
        }
        if (end == offset) goto err_queue;
        // Overlapping fragments end the reassembly.
        for (auto& f : fq->frags)
            if (offset < f.end && end > f.offset) goto err_queue;
        {
            auto pos = std::find_if(fq->frags.begin(), fq->frags.end(), [&](auto& f) { return f.offset > offset; });
            fq->frags.insert(pos, {offset, end, skb, int(fhdr + 8 - skb->data)});
        }
        fq->meat += end - offset;
        fq->mem += skb->truesize;
        v6->frag_mem += skb->truesize;
        if (offset == 0) {
            fq->first_in = true;
            fq->iif = skb->dev->ifindex;
        }
        if (fq->first_in && fq->last_in && fq->meat == fq->len) {
            fq_unlink(fq);
            finished = fq;
        } else {
            return -1;   // queued
        }
        goto out;
    err_queue:
        fq_unlink(fq);
        del_timer(&fq->timer);
        fq_free(fq);
        failed = true;
    }
out:
    if (prob_pos >= 0) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, prob_pos);
        return -1;
    }
    if (failed) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -1;
    }
    del_timer(&finished->timer);
    // skb is one of the queue's fragments: it carries the whole datagram on,
    // the others go.
    {
        bool ok = ip6_frag_reasm(finished, skb, &nhoff);
        for (auto& f : finished->frags)
            if (f.skb != skb) kfree_skb(f.skb);
        finished->frags.clear();
        delete finished;
        if (!ok) {
            IP6_INC_STATS(n, idev, IPSTATS_MIB_REASMFAILS);
            kfree_skb(skb);
            return -1;
        }
    }
    done = skb;
    IP6CB(done)->nhoff = u16(nhoff);
    IP6_INC_STATS(n, idev, IPSTATS_MIB_REASMOKS);
    return 1;
}

const inet6_protocol destopt_protocol = {.handler = ipv6_destopt_rcv, .flags = INET6_PROTO_NOPOLICY};
const inet6_protocol rthdr_protocol = {.handler = ipv6_rthdr_rcv, .flags = INET6_PROTO_NOPOLICY};
const inet6_protocol frag_protocol = {.handler = ipv6_frag_rcv, .flags = INET6_PROTO_NOPOLICY};
const inet6_protocol nodata_protocol = {.handler = ipv6_nodata_rcv, .flags = INET6_PROTO_NOPOLICY};

}  // namespace

void ipv6_exthdrs_init() {
    inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
    inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
}

void ip6_frag_expire_all(net* n) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return;
    std::vector<frag_queue*> all;
    {
        SpinLockIrqSave hold(v6->frag_lock);
        all = v6->frags;
    }
    for (frag_queue* fq : all) {
        del_timer(&fq->timer);
        ip6_frag_expire(reinterpret_cast<unsigned long>(fq));
    }
}

// The namespace is going: its queues go without a word.
void ip6_frags_free(net* n) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return;
    std::vector<frag_queue*> all;
    {
        SpinLockIrqSave hold(v6->frag_lock);
        all.swap(v6->frags);
    }
    for (frag_queue* fq : all) {
        del_timer(&fq->timer);
        fq_free(fq);
    }
}
