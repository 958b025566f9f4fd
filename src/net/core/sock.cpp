// Socket options at SOL_SOCKET: the kernel's options with those after 34
// moved up by three, and the two VRF options that move a socket or the
// calling thread into the namespace of a VRF.
#include <climits>
#include "kern/errno.h"
#include "kern/net_namespace.h"
#include "kern/nsproxy.h"
#include "kern/socket.h"
#include "kern/task.h"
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

void set_buf(int* buf, int val, int min) { *buf = std::max(val * 2, min); }
}  // namespace

int sock_setsockopt(net_socket* s, int optname, uaddr_t optval, unsigned optlen) {
    sock* sk = s->sk;
    int val;
    if (optlen < sizeof(int)) return -EINVAL;
    if (get_user(val, optval)) return -EFAULT;
    bool valbool = val != 0;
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
        sock_set_flag(sk, SOCK_SNDBUF_LOCK_K);
        set_buf(&sk->sk_sndbuf, std::min(val, SYSCTL_WMEM_MAX), SOCK_MIN_SNDBUF);
        return 0;
    case SO_SNDBUFFORCE_K:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        sock_set_flag(sk, SOCK_SNDBUF_LOCK_K);
        set_buf(&sk->sk_sndbuf, val, SOCK_MIN_SNDBUF);
        return 0;
    case SO_RCVBUF_K:
        sock_set_flag(sk, SOCK_RCVBUF_LOCK_K);
        set_buf(&sk->sk_rcvbuf, std::min(val, SYSCTL_RMEM_MAX), SOCK_MIN_RCVBUF);
        return 0;
    case SO_RCVBUFFORCE_K:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        sock_set_flag(sk, SOCK_RCVBUF_LOCK_K);
        set_buf(&sk->sk_rcvbuf, val, SOCK_MIN_RCVBUF);
        return 0;
    case SO_KEEPALIVE_K: sock_valbool_flag(sk, SOCK_KEEPOPEN_K, valbool); return 0;
    case SO_OOBINLINE_K: sock_valbool_flag(sk, SOCK_URGINLINE_K, valbool); return 0;
    case SO_PRIORITY_K:
        if ((val < 0 || val > 6) && !capable(CAP_NET_ADMIN)) return -EPERM;
        sk->sk_priority = val;
        return 0;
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
    default: return -ENOPROTOOPT;   // 37, 41, 42, above 43, and the read-only ones
    }
}

int sock_getsockopt(net_socket* s, int optname, uaddr_t optval, uaddr_t optlen) {
    sock* sk = s->sk;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    int v = 0;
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
        default: return -ENOPROTOOPT;   // 36, 37, above 43
        }
    }
    // The int as user space holds it; a shorter buffer gets its first bytes.
    u8 b[4];
    be32_store(b, u32(v));
    if (len > 4) len = 4;
    if (copy_to_user(optval, b, unsigned(len))) return -EFAULT;
    if (put_user(len, optlen)) return -EFAULT;
    return 0;
}
