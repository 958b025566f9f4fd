// Socket options at SOL_SOCKET: the kernel's options with those after 34
// moved up by three, and the two VRF options that move a socket or the
// calling thread into the namespace of a VRF.
#include <algorithm>
#include <atomic>
#include <climits>
#include "kern/errno.h"
#include "kern/net_namespace.h"
#include "kern/netdevice.h"
#include "kern/nsproxy.h"
#include "kern/printk.h"
#include "kern/socket.h"
#include "kern/task.h"
#include "kern/time.h"
#include "net/vrf.h"

// Makes a copy of the task's namespace set for the VRF option (no flag or
// capability checks here: the option checks its caller).
int clone_nsproxy_namespaces(unsigned long flags, nsproxy** result, fs_struct* fs) {
    task_struct* t = current_task();
    nsproxy* ns = create_new_namespaces(flags, t, fs ? fs : task_fs(t));
    if (IS_ERR(ns)) return int(PTR_ERR(ns));
    *result = ns;
    return 0;
}

namespace {
// SO_VRF: the socket's namespace becomes the VRF's.  Moving a socket out of
// its namespace crosses VRFs, so it takes CAP_NET_ADMIN (as the mark does);
// asking for the VRF the socket is already in is always allowed.
int sock_set_vrf(sock* sk, int vrfid) {
    if (sk->sk_net->vrfid == vrfid) return 0;
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    net* n = get_net_ns_by_vrfid(vrfid);
    if (!n) return -EINVAL;
    sk_change_net(sk, n);   // the lookup's reference is the socket's now
    return 0;
}

// SO_TASK_VRF: the calling thread's set gets the VRF's namespace.  Like
// setns it takes CAP_SYS_ADMIN, unless the thread is there already.
int task_set_vrf(int vrfid) {
    task_struct* t = current_task();
    if (task_net(t)->vrfid == vrfid) return 0;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    net* n = get_net_ns_by_vrfid(vrfid);
    if (!n) return -EINVAL;
    nsproxy* ns;
    if (int err = clone_nsproxy_namespaces(0, &ns, task_fs(t))) {
        put_net(n);
        return err;
    }
    net* old = ns->net_ns;
    ns->net_ns = n;
    put_net(old);
    switch_task_namespaces(t, ns);
    return 0;
}

// A buffer size as the kernel computes it, on 32-bit values: an
// unprivileged request is capped at the maximum as an unsigned number (a
// negative one cannot slip under the cap), doubled modulo 2^32 for the
// bookkeeping overhead, then raised to the minimum as a signed number, so
// no request leaves a negative size.
int sock_buf_size(int val, u32 cap, int min) {
    u32 v = std::min(u32(val), cap);
    return std::max(int(v * 2u), min);
}
constexpr u32 NO_CAP = ~0u;

// SO_BINDTODEVICE: the name is looked up from the socket's namespace with
// the group-wide lookup, so a socket of any group VRF binds to any group
// device and a socket of a later namespace only to that namespace's own.
// An empty name, or no bytes at all, unbinds.
int sock_bindtodevice(net_socket* s, uaddr_t optval, unsigned optlen) {
    if (!capable(CAP_NET_RAW)) return -EPERM;
    char devname[IFNAMSIZ] = {};
    optlen = std::min(optlen, unsigned(IFNAMSIZ - 1));
    if (copy_from_user(devname, optval, optlen)) return -EFAULT;
    std::lock_guard<std::mutex> g(s->lock);   // the socket's namespace stays put
    int index = 0;
    if (devname[0]) {
        rcu_read_lock();
        net_device* dev = dev_get_by_name_rcu(s->sk->sk_net, devname);
        if (dev) index = dev->ifindex;
        rcu_read_unlock();
        if (!dev) return -ENODEV;
    }
    s->sk->sk_bound_dev_if = index;
    return 0;
}

// SO_LINGER: struct linger, two ints.  A time past what the card's long
// holds in jiffies lingers without a limit.
void sock_set_linger(sock* sk, const u8 ling[8]) {
    if (!be32_load(ling)) {
        sock_reset_flag(sk, SOCK_LINGER_K);
        return;
    }
    u32 secs = be32_load(ling + 4);
    sk->sk_lingertime = secs >= u32(MAX_SCHEDULE_TIMEOUT_K) / HZ ? MAX_SCHEDULE_TIMEOUT_K : s32(secs * HZ);
    sock_set_flag(sk, SOCK_LINGER_K);
}

// SO_RCVTIMEO and SO_SNDTIMEO: struct timeval (32-bit seconds and
// microseconds) into jiffies, rounded up; zero means no limit, a negative
// time none at all.
int sock_set_timeout(s32* timeo, const u8 tv[8]) {
    s32 sec = s32(be32_load(tv)), usec = s32(be32_load(tv + 4));
    if (usec < 0 || usec >= 1000000) return -EDOM;
    if (sec < 0) {
        static std::atomic<int> warned{0};
        *timeo = 0;
        if (warned.load() < 10 && net_ratelimit()) {
            warned++;
            task_struct* t = current_task();
            printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n", t->comm.c_str(),
                   t->pid);
        }
        return 0;
    }
    *timeo = MAX_SCHEDULE_TIMEOUT_K;
    if (sec == 0 && usec == 0) return 0;
    constexpr s32 usec_per_jiffy = 1000000 / HZ;
    if (sec < MAX_SCHEDULE_TIMEOUT_K / s32(HZ) - 1)
        *timeo = sec * s32(HZ) + (usec + usec_per_jiffy - 1) / usec_per_jiffy;
    return 0;
}

// A timeout back as struct timeval; no limit reads as zero.
void sock_get_timeout(s32 timeo, u8 tv[8]) {
    if (timeo == MAX_SCHEDULE_TIMEOUT_K) timeo = 0;
    be32_store(tv, u32(timeo / s32(HZ)));
    be32_store(tv + 4, u32(timeo % s32(HZ) * 1000000 / s32(HZ)));
}
}  // namespace

int sock_setsockopt(net_socket* s, int optname, uaddr_t optval, unsigned optlen) {
    sock* sk = s->sk;
    int val;
    // The device name is the one option that is not an int.
    if (optname == SO_BINDTODEVICE_K) return sock_bindtodevice(s, optval, optlen);
    if (optlen < sizeof(int)) return -EINVAL;
    if (get_user(val, optval)) return -EFAULT;
    bool valbool = val != 0;
    // struct linger and struct timeval, read before the socket is locked.
    u8 pair[8];
    if (optname == SO_LINGER_K || optname == SO_RCVTIMEO_K || optname == SO_SNDTIMEO_K) {
        if (optlen < sizeof pair) return -EINVAL;
        if (copy_from_user(pair, optval, sizeof pair)) return -EFAULT;
    }
    std::lock_guard<std::mutex> g(s->lock);
    switch (optname) {
    case SO_DEBUG_K:
        if (val && !capable(CAP_NET_ADMIN)) return -EACCES;
        sock_valbool_flag(sk, SOCK_DBG_K, valbool);
        return 0;
    case SO_REUSEADDR_K: sk->sk_reuse = valbool; return 0;
    case SO_DONTROUTE_K: sock_valbool_flag(sk, SOCK_LOCALROUTE_K, valbool); return 0;
    case SO_BROADCAST_K: sock_valbool_flag(sk, SOCK_BROADCAST_K, valbool); return 0;
    case SO_SNDBUF_K:
    case SO_SNDBUFFORCE_K:
        if (optname == SO_SNDBUFFORCE_K && !capable(CAP_NET_ADMIN)) return -EPERM;
        sock_set_flag(sk, SOCK_SNDBUF_LOCK_K);
        sk->sk_sndbuf = sock_buf_size(val, optname == SO_SNDBUF_K ? SYSCTL_WMEM_MAX : NO_CAP, SOCK_MIN_SNDBUF);
        return 0;
    case SO_RCVBUF_K:
    case SO_RCVBUFFORCE_K:
        if (optname == SO_RCVBUFFORCE_K && !capable(CAP_NET_ADMIN)) return -EPERM;
        sock_set_flag(sk, SOCK_RCVBUF_LOCK_K);
        sk->sk_rcvbuf = sock_buf_size(val, optname == SO_RCVBUF_K ? SYSCTL_RMEM_MAX : NO_CAP, SOCK_MIN_RCVBUF);
        return 0;
    case SO_KEEPALIVE_K: sock_valbool_flag(sk, SOCK_KEEPOPEN_K, valbool); return 0;
    case SO_OOBINLINE_K: sock_valbool_flag(sk, SOCK_URGINLINE_K, valbool); return 0;
    case SO_PRIORITY_K:
        if ((val < 0 || val > 6) && !capable(CAP_NET_ADMIN)) return -EPERM;
        sk->sk_priority = val;
        return 0;
    case SO_LINGER_K: sock_set_linger(sk, pair); return 0;
    case SO_PASSCRED_K: sock_valbool_flag(sk, SOCK_PASSCRED_K, valbool); return 0;
    case SO_RCVLOWAT_K:
        if (val < 0) val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        return 0;
    case SO_RCVTIMEO_K: return sock_set_timeout(&sk->sk_rcvtimeo, pair);
    case SO_SNDTIMEO_K: return sock_set_timeout(&sk->sk_sndtimeo, pair);
    case SO_TIMESTAMP_K:
    case SO_TIMESTAMPNS_K:
        if (valbool) {
            sock_valbool_flag(sk, SOCK_RCVTSTAMPNS_K, optname == SO_TIMESTAMPNS_K);
            sock_set_flag(sk, SOCK_RCVTSTAMP_K);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP_K);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS_K);
        }
        return 0;
    case SO_TIMESTAMPING_K: {
        unsigned v = unsigned(val);
        if (v & ~SOF_TIMESTAMPING_MASK) return -EINVAL;
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE_K, v & SOF_TIMESTAMPING_TX_HARDWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE_K, v & SOF_TIMESTAMPING_TX_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE_K, v & SOF_TIMESTAMPING_RX_HARDWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE_K, v & SOF_TIMESTAMPING_RX_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_SOFTWARE_K, v & SOF_TIMESTAMPING_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE_K, v & SOF_TIMESTAMPING_SYS_HARDWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE_K, v & SOF_TIMESTAMPING_RAW_HARDWARE);
        return 0;
    }
    case SO_MARK_K:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        sk->sk_mark = u32(val);
        return 0;
    case SO_RXQ_OVFL_K: sock_valbool_flag(sk, SOCK_RXQ_OVFL_K, valbool); return 0;
    case SO_VRF: return sock_set_vrf(sk, val);
    case SO_TASK_VRF: return task_set_vrf(val);
    // 37, 41, 42, above 43, and the read-only ones (SO_SNDLOWAT and
    // SO_PEERCRED among them).
    default: return -ENOPROTOOPT;
    }
}

int sock_getsockopt(net_socket* s, int optname, uaddr_t optval, uaddr_t optlen) {
    sock* sk = s->sk;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    int v = 0;
    // The value as user space holds it: an int, or a record of two or
    // three words.
    u8 rec[12] = {};
    unsigned lv = 4;
    {
        std::lock_guard<std::mutex> g(s->lock);
        switch (optname) {
        case SO_DEBUG_K: v = sock_flag(sk, SOCK_DBG_K); break;
        case SO_DONTROUTE_K: v = sock_flag(sk, SOCK_LOCALROUTE_K); break;
        case SO_BROADCAST_K: v = sock_flag(sk, SOCK_BROADCAST_K); break;
        case SO_SNDBUF_K: v = sk->sk_sndbuf; break;
        case SO_RCVBUF_K: v = sk->sk_rcvbuf; break;
        case SO_REUSEADDR_K: v = sk->sk_reuse; break;
        case SO_KEEPALIVE_K: v = sock_flag(sk, SOCK_KEEPOPEN_K); break;
        case SO_TYPE_K: v = sk->sk_type; break;
        case SO_ERROR_K: v = -sk->sk_err; sk->sk_err = 0; break;
        case SO_OOBINLINE_K: v = sock_flag(sk, SOCK_URGINLINE_K); break;
        case SO_PRIORITY_K: v = sk->sk_priority; break;
        case SO_TIMESTAMP_K: v = sock_flag(sk, SOCK_RCVTSTAMP_K) && !sock_flag(sk, SOCK_RCVTSTAMPNS_K); break;
        case SO_TIMESTAMPNS_K: v = sock_flag(sk, SOCK_RCVTSTAMPNS_K); break;
        case SO_TIMESTAMPING_K:
            v = (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE_K) ? SOF_TIMESTAMPING_TX_HARDWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE_K) ? SOF_TIMESTAMPING_TX_SOFTWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE_K) ? SOF_TIMESTAMPING_RX_HARDWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE_K) ? SOF_TIMESTAMPING_RX_SOFTWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE_K) ? SOF_TIMESTAMPING_SOFTWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE_K) ? SOF_TIMESTAMPING_SYS_HARDWARE : 0) |
                (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE_K) ? SOF_TIMESTAMPING_RAW_HARDWARE : 0);
            break;
        case SO_ACCEPTCONN_K: v = sk->state == TCP_LISTEN_K; break;
        case SO_MARK_K: v = int(sk->sk_mark); break;
        case SO_PROTOCOL_K: v = sk->protocol; break;
        case SO_DOMAIN_K: v = sk->sk_family; break;
        case SO_RXQ_OVFL_K: v = sock_flag(sk, SOCK_RXQ_OVFL_K); break;
        case SO_VRF: v = sk->sk_net->vrfid; break;
        case SO_LINGER_K:
            lv = 8;
            be32_store(rec, sock_flag(sk, SOCK_LINGER_K));
            be32_store(rec + 4, u32(sk->sk_lingertime / s32(HZ)));
            break;
        case SO_RCVTIMEO_K: lv = 8; sock_get_timeout(sk->sk_rcvtimeo, rec); break;
        case SO_SNDTIMEO_K: lv = 8; sock_get_timeout(sk->sk_sndtimeo, rec); break;
        case SO_RCVLOWAT_K: v = sk->sk_rcvlowat; break;
        case SO_SNDLOWAT_K: v = 1; break;
        case SO_PASSCRED_K: v = sock_flag(sk, SOCK_PASSCRED_K); break;
        case SO_PEERCRED_K:
            // struct ucred: only Unix sockets learn their peer's; every
            // other socket keeps pid 0, uid and gid -1.
            lv = 12;
            be32_store(rec + 4, ~0u);
            be32_store(rec + 8, ~0u);
            break;
        default: return -ENOPROTOOPT;   // 36, 37, above 43, SO_BINDTODEVICE
        }
    }
    if (lv == 4) be32_store(rec, u32(v));
    // A shorter buffer gets the value's first bytes.
    if (unsigned(len) > lv) len = int(lv);
    if (copy_to_user(optval, rec, unsigned(len))) return -EFAULT;
    if (put_user(len, optlen)) return -EFAULT;
    return 0;
}
