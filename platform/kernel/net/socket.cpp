// The socket layer: descriptors for sockets, the families (IPv4 datagram
// and stream sockets, routing netlink), bind, send and receive with the
// sender's address and the control messages (time stamps, drop counts),
// and the option calls' dispatch by level.
#include <algorithm>
#include <new>
#include <vector>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/socket.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/x_tables.h"
#include "net/net_internal.h"

// Bound by the card's udp.cpp through the existing hash.
int udp_sock_hash(sock* sk, __be32 addr, u16 port);

namespace {
// Turns the user-space socket calls into operations on a net_socket and the sock below it.
// sys_socket picks a family's operation table and puts the pair behind a file descriptor; later
// calls find it again through SockRef, which holds the file for as long as the call runs. Sends
// are copied into a kernel buffer before the family sees them. Receives take one packet off the
// queue and write out its data, sender, control messages and flags in turn. s->lock serialises the
// family operations and receives on a socket.
constexpr unsigned SOCKADDR_IN_LEN = 16, SOCKADDR_NL_LEN = 12;
// Sizes of the 32-bit layouts: seven words for a message header, two for a vector entry, three for
// a control header.
constexpr unsigned MSGHDR_LEN = 28, IOVEC_LEN = 8, CMSGHDR_LEN = 12;
constexpr unsigned UIO_MAXIOV = 1024;
// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
inline unsigned cmsg_align(unsigned n) { return (n + 3) & ~3u; }

int sock_file_release(inode*, file* f) {
    auto* s = static_cast<net_socket*>(f->private_data);
    if (!s) return 0;
    sock_release_k(s->sk);
    delete s;
    f->private_data = nullptr;
    return 0;
}
// Requests on a socket.  None of the families has requests of its own, so
// each goes to the device layer, in the socket's namespace (held for the
// call: SO_VRF may move the socket meanwhile).
long sock_ioctl(file* f, unsigned cmd, kulong arg) {
    auto* s = static_cast<net_socket*>(f->private_data);
    if (!s) return -EBADF;
    net* n;
    {
        std::lock_guard<std::mutex> g(s->lock);
        n = get_net(s->sk->sk_net);
    }
    int err = dev_ioctl(n, cmd, uaddr_t(arg));
    put_net(n);
    return err;
}
const file_operations socket_file_ops = {.unlocked_ioctl = sock_ioctl, .release = sock_file_release};

// ---- IPv4 ------------------------------------------------------------------------------------
int inet_bind(net_socket* s, const u8* a, unsigned len) {
    if (len < SOCKADDR_IN_LEN) return -EINVAL;
    if (be16_load(a) != AF_INET_K) return -EAFNOSUPPORT;
    __be32 addr;
    std::memcpy(&addr, a + 4, 4);
    // Only an address of the socket's namespace (or any, a broadcast or a
    // multicast address) can be bound.
    rtn_type type = inet_addr_type(s->sk->sk_net, addr);
    if (addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST) return -EADDRNOTAVAIL;
    if (s->type != SOCK_DGRAM_K) return -EOPNOTSUPP;
    return udp_sock_hash(s->sk, addr, be16_load(a + 2));
}
int inet_setsockopt(net_socket* s, int level, int optname, uaddr_t optval, unsigned optlen) {
    if (level == SOL_IP_K) return ip_sockopt_unhandled_set(s->sk, optname, optval, optlen);
    return -ENOPROTOOPT;
}
int inet_getsockopt(net_socket* s, int level, int optname, uaddr_t optval, uaddr_t optlen) {
    if (level == SOL_IP_K) return ip_sockopt_unhandled_get(s->sk, optname, optval, optlen);
    return -ENOPROTOOPT;
}
unsigned inet_name_of(net_socket*, sk_buff* skb, u8* buf) {
    std::memset(buf, 0, SOCKADDR_IN_LEN);
    be16_store(buf, AF_INET_K);
    std::memcpy(buf + 2, skb_transport_header(skb), 2);   // the source port
    __be32 saddr = ip_hdr(skb).saddr();
    std::memcpy(buf + 4, &saddr, 4);
    return SOCKADDR_IN_LEN;
}
const proto_ops_k inet_dgram_ops = {.family = AF_INET_K, .bind = inet_bind, .setsockopt = inet_setsockopt,
                                    .getsockopt = inet_getsockopt, .name_of = inet_name_of, .data_offset = 8};
const proto_ops_k inet_stream_ops = {.family = AF_INET_K, .setsockopt = inet_setsockopt,
                                     .getsockopt = inet_getsockopt};

// ---- Routing netlink -------------------------------------------------------------------------
int netlink_bind(net_socket*, const u8* a, unsigned len) {
    if (len < SOCKADDR_NL_LEN) return -EINVAL;
    if (be16_load(a) != AF_NETLINK_K) return -EINVAL;
    return 0;
}
int netlink_sendmsg(net_socket* s, const u8* data, size_t len) {
    if (len > size_t(s->sk->sk_sndbuf - 32)) return -EMSGSIZE;
    rtnetlink_rcv(s->sk, data, len);
    return int(len);
}
int netlink_setsockopt(net_socket*, int, int, uaddr_t, unsigned) { return -ENOPROTOOPT; }
int netlink_getsockopt(net_socket*, int, int, uaddr_t, uaddr_t) { return -ENOPROTOOPT; }
unsigned netlink_name_of(net_socket*, sk_buff*, u8* buf) {
    std::memset(buf, 0, SOCKADDR_NL_LEN);   // from the kernel: port id 0, no groups
    be16_store(buf, AF_NETLINK_K);
    return SOCKADDR_NL_LEN;
}
const proto_ops_k netlink_ops = {.family = AF_NETLINK_K, .bind = netlink_bind, .sendmsg = netlink_sendmsg,
                                 .setsockopt = netlink_setsockopt, .getsockopt = netlink_getsockopt,
                                 .name_of = netlink_name_of};
// The next netlink socket's port id: an atomic, reset by its hook.
std::atomic<u32> netlink_next_portid{1};
void socket_reset() { netlink_next_portid = 1; }

// A message header from user memory.
struct user_msghdr {
    // The order follows user memory. sys_recvmsg relies on it when it writes back namelen at
    // offset 4, controllen at 20 and flags at 24.
    u32 name, namelen, iov, iovlen, control, controllen, flags;
};
int get_msghdr(uaddr_t m, user_msghdr* h) {
    u32 w[7];
    for (int i = 0; i < 7; i++)
        if (get_user_u32(&w[i], m + uaddr_t(4 * i))) return -EFAULT;
    *h = {w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
    return 0;
}
struct iov_k { u32 base, len; };
// On failure v and total may be partly filled, so callers must not use them then.
int get_iov(const user_msghdr& h, std::vector<iov_k>* v, size_t* total) {
    // Checked first, so user space cannot make the vector grow without limit.
    if (h.iovlen > UIO_MAXIOV) return -EMSGSIZE;
    *total = 0;
    for (u32 i = 0; i < h.iovlen; i++) {
        iov_k e;
        if (get_user_u32(&e.base, h.iov + i * IOVEC_LEN) || get_user_u32(&e.len, h.iov + i * IOVEC_LEN + 4))
            return -EFAULT;
        // The total is kept to what a signed 32-bit result can hold. Testing the sign of each
        // length first also keeps the addition from wrapping.
        if (s32(e.len) < 0 || *total + e.len > 0x7FFFFFFFu) return -EINVAL;
        if (!access_ok(VERIFY_WRITE, e.base, e.len)) return -EFAULT;
        *total += e.len;
        v->push_back(e);
    }
    return 0;
}

// The control buffer of a receive, filled as the kernel's put_cmsg does:
// a header that does not fit sets MSG_CTRUNC, a truncated message keeps
// what fits.
struct cmsg_writer {
    // ptr and left advance together, and used grows by the same amount; it becomes the controllen
    // the user gets back.
    uaddr_t ptr;
    u32 left;
    u32 used = 0;
    u32 flags = 0;
    // Returns 0 for a message that was cut or left out, because truncation is reported only in
    // flags; a failed user copy is the sole error.
    int put(int level, int type, const void* data, unsigned len) {
        if (left < CMSGHDR_LEN) {
            flags |= MSG_CTRUNC_K;
            return 0;
        }
        // An 8-byte stamp needs 20 bytes. With 16 left, cmlen drops to 16, 4 data bytes are copied
        // and left ends at 0.
        unsigned cmlen = CMSGHDR_LEN + len;
        if (left < cmlen) {
            flags |= MSG_CTRUNC_K;
            cmlen = left;
        }
        if (put_user_u32(cmlen, ptr) || put_user_u32(u32(level), ptr + 4) || put_user_u32(u32(type), ptr + 8))
            return -EFAULT;
        if (copy_to_user(ptr + CMSGHDR_LEN, data, cmlen - CMSGHDR_LEN)) return -EFAULT;
        // Counts the padding so the next header starts aligned. The minimum keeps left from going
        // below zero when the last message lacks room for it.
        unsigned space = std::min<u32>(CMSGHDR_LEN + cmsg_align(len), left);
        ptr += space;
        left -= space;
        used += space;
        return 0;
    }
};

// 32-bit time values, big-endian.
void put_timespec(u8* b, u64 ns) {
    be32_store(b, u32(ns / 1000000000ull));
    be32_store(b + 4, u32(ns % 1000000000ull));
}

// The time stamps the socket asked for, then the drop count.
int sock_recv_ts_and_drops(cmsg_writer* w, sock* sk, sk_buff* skb) {
    int err = 0;
    if (sock_flag(sk, SOCK_RCVTSTAMP_K)) {
        u8 b[8];
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS_K)) {
            be32_store(b, u32(skb->tstamp / 1000000000ull));
            be32_store(b + 4, u32(skb->tstamp % 1000000000ull / 1000));
            err = w->put(SOL_SOCKET_K, SCM_TIMESTAMP_K, b, 8);
        } else {
            put_timespec(b, skb->tstamp);
            err = w->put(SOL_SOCKET_K, SCM_TIMESTAMPNS_K, b, 8);
        }
        if (err) return err;
    }
    // Software, system-hardware and raw-hardware stamps; this card's
    // devices stamp no packet in hardware.
    if (skb->tstamp && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE_K)) {
        u8 ts[24] = {};
        put_timespec(ts, skb->tstamp);
        if ((err = w->put(SOL_SOCKET_K, SCM_TIMESTAMPING_K, ts, sizeof ts))) return err;
    }
    if (sock_flag(sk, SOCK_RXQ_OVFL_K) && skb->dropcount) {
        u8 b[4];
        be32_store(b, skb->dropcount);
        if ((err = w->put(SOL_SOCKET_K, SCM_RXQ_OVFL_K, b, 4))) return err;
    }
    return 0;
}

// The sender's credentials, on a netlink socket that asked for them: the
// kernel's own messages carry pid, uid and gid 0.  Without a control area
// the reader learns only that something was cut.
int scm_recv(net_socket* s, cmsg_writer* w, uaddr_t control) {
    if (s->ops->family != AF_NETLINK_K || !sock_flag(s->sk, SOCK_PASSCRED_K)) return 0;
    if (!control) {
        w->flags |= MSG_CTRUNC_K;
        return 0;
    }
    const u8 creds[12] = {};
    return w->put(SOL_SOCKET_K, SCM_CREDENTIALS_K, creds, sizeof creds);
}
}  // namespace

kernel_reset_hook(socket_reset);

SockRef::SockRef(int fd) {
    // The reference keeps the file and its socket alive even if another thread closes the
    // descriptor during the call.
    f_ = fget_ref(fd);
    if (!f_) {
        err_ = -EBADF;
    } else if (f_->f_op != &socket_file_ops || !f_->private_data) {
        err_ = -ENOTSOCK;
    } else {
        // The cast is valid only because f_op was compared first: other kinds of file keep other
        // objects in private_data.
        s_ = static_cast<net_socket*>(f_->private_data);
    }
}

SockRef::~SockRef() {
    // This may be the last reference and free the socket, so the pointer from get() must not
    // outlive the SockRef.
    if (f_) fput(f_);
}

int sys_socket(int family, int type, int protocol) {
    if (family < 0 || family >= NPROTO_K) return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX_K) return -EINVAL;
    const proto_ops_k* ops = nullptr;
    u8 proto = 0;
    if (family == AF_INET_K) {
        if (type == SOCK_DGRAM_K) {
            if (protocol && protocol != IPPROTO_UDP && protocol != IPPROTO_UDPLITE) return -EPROTONOSUPPORT;
            // Protocol 0 asks for the type's default, which is UDP for datagrams.
            proto = protocol ? u8(protocol) : u8(IPPROTO_UDP);
            ops = &inet_dgram_ops;
        } else if (type == SOCK_STREAM_K) {
            if (protocol && protocol != IPPROTO_TCP) return -EPROTONOSUPPORT;
            proto = IPPROTO_TCP;
            ops = &inet_stream_ops;
        } else {
            return -ESOCKTNOSUPPORT;
        }
    } else if (family == AF_NETLINK_K) {
        if (type != SOCK_RAW_K && type != SOCK_DGRAM_K) return -ESOCKTNOSUPPORT;
        if (protocol != 0) return -EPROTONOSUPPORT;   // NETLINK_ROUTE only
        ops = &netlink_ops;
    } else {
        return -EAFNOSUPPORT;
    }
    auto* s = new (std::nothrow) net_socket;
    if (!s) return -ENOMEM;
    s->type = type;
    s->ops = ops;
    s->sk = sk_alloc(current_net(), family, type, proto);
    if (!s->sk) {
        delete s;
        return -ENOMEM;
    }
    if (family == AF_NETLINK_K) s->sk->portid = netlink_next_portid.fetch_add(1);
    // On success the descriptor owns s, and closing it frees both objects. From then on another
    // thread may close it, so s is not touched again.
    int fd = anon_inode_getfd("socket", &socket_file_ops, s, O_RDWR_K);
    if (fd < 0) {
        // No file took ownership, so the sock and its wrapper are released here by hand.
        sock_release_k(s->sk);
        delete s;
    }
    return fd;
}

int sys_bind(int fd, uaddr_t addr, int addrlen) {
    SockRef ref(fd);
    net_socket* s = ref.get();
    if (!s) return ref.err();
    // The limit is the size of the buffer below, and it must be tested before the copy.
    if (addrlen < 0 || addrlen > 128) return -EINVAL;
    u8 a[128];
    if (copy_from_user(a, addr, unsigned(addrlen))) return -EFAULT;
    if (!s->ops->bind) return -EOPNOTSUPP;
    // Declared after ref, so the mutex is unlocked before ref can drop the last reference and free
    // the net_socket that contains it. The other calls keep the same order.
    std::lock_guard<std::mutex> g(s->lock);
    return s->ops->bind(s, a, unsigned(addrlen));
}

int sys_setsockopt(int fd, int level, int optname, uaddr_t optval, int optlen) {
    SockRef ref(fd);
    net_socket* s = ref.get();
    if (!s) return ref.err();
    if (optlen < 0) return -EINVAL;
    if (level == SOL_SOCKET_K) return sock_setsockopt(s, optname, optval, unsigned(optlen));
    std::lock_guard<std::mutex> g(s->lock);
    // Called without a null test, unlike bind and sendmsg, so every operation table has to supply
    // setsockopt and getsockopt.
    return s->ops->setsockopt(s, level, optname, optval, unsigned(optlen));
}

// Here optlen is a user address, not a number: it holds the buffer size on entry and receives the
// result's length.
int sys_getsockopt(int fd, int level, int optname, uaddr_t optval, uaddr_t optlen) {
    SockRef ref(fd);
    net_socket* s = ref.get();
    if (!s) return ref.err();
    if (level == SOL_SOCKET_K) return sock_getsockopt(s, optname, optval, optlen);
    std::lock_guard<std::mutex> g(s->lock);
    return s->ops->getsockopt(s, level, optname, optval, optlen);
}

namespace {
// The data is already in kernel memory, so the lock is not held while user pages are read.
long send_bytes(net_socket* s, std::vector<u8>& data) {
    if (!s->ops->sendmsg) return -EOPNOTSUPP;
    std::lock_guard<std::mutex> g(s->lock);
    return s->ops->sendmsg(s, data.data(), data.size());
}
}  // namespace

long sys_sendto(int fd, uaddr_t buf, size_t len, unsigned, uaddr_t, int) {
    SockRef ref(fd);
    net_socket* s = ref.get();
    if (!s) return ref.err();
    if (len > 0x7FFFFFFF || !access_ok(VERIFY_READ, buf, len)) return -EFAULT;
    // Tested before the vector is allocated, so a caller cannot make the kernel allocate more than
    // the send buffer allows.
    if (len > size_t(s->sk->sk_sndbuf)) return -EMSGSIZE;
    std::vector<u8> data(len);
    if (copy_from_user(data.data(), buf, len)) return -EFAULT;
    return send_bytes(s, data);
}

namespace {
// The socket of fd and the message header and vector at msg.
net_socket* msg_setup(const SockRef& ref, uaddr_t msg, user_msghdr* h, std::vector<iov_k>* iov, size_t* total,
                      int* err) {
    // A null result always comes with the error in *err, from the descriptor, the header or the
    // vector.
    net_socket* s = ref.get();
    *err = ref.err();
    if (!s) return nullptr;
    if (get_msghdr(msg, h)) *err = -EFAULT;
    else *err = get_iov(*h, iov, total);
    return *err ? nullptr : s;
}
}  // namespace

long sys_sendmsg(int fd, uaddr_t msg, unsigned) {
    int err;
    user_msghdr h;
    std::vector<iov_k> iov;
    size_t total = 0;
    SockRef ref(fd);
    net_socket* s = msg_setup(ref, msg, &h, &iov, &total, &err);
    if (!s) return err;
    if (total > size_t(s->sk->sk_sndbuf)) return -EMSGSIZE;
    std::vector<u8> data(total);
    size_t at = 0;
    // Gathers the pieces in order; data was sized from the same lengths, so at cannot run past its
    // end.
    for (const iov_k& e : iov) {
        if (copy_from_user(data.data() + at, e.base, e.len)) return -EFAULT;
        at += e.len;
    }
    return send_bytes(s, data);
}

long sys_recvmsg(int fd, uaddr_t msg, unsigned flags) {
    int err;
    user_msghdr h;
    std::vector<iov_k> iov;
    size_t total = 0;
    SockRef ref(fd);
    net_socket* s = msg_setup(ref, msg, &h, &iov, &total, &err);
    if (!s) return err;
    std::lock_guard<std::mutex> g(s->lock);
    sock* sk = s->sk;
    sk_buff* skb = skb_dequeue(&sk->receive_queue);
    if (!skb) return -EAGAIN;   // no waiting: the card's user programs poll
    sk->sk_rmem_alloc.fetch_sub(int(skb->truesize));
    unsigned off = s->ops->data_offset;
    size_t len = skb->len > off ? skb->len - off : 0;
    size_t copied = std::min(len, total);
    std::vector<u8> bytes(copied);
    if (copied) skb_copy_bits(skb, int(off), bytes.data(), int(copied));
    long ret = 0;
    size_t at = 0;
    for (const iov_k& e : iov) {
        size_t n = std::min<size_t>(e.len, copied - at);
        if (n && copy_to_user(e.base, bytes.data() + at, n)) { ret = -EFAULT; break; }
        at += n;
    }
    u32 mflags = copied < len ? MSG_TRUNC_K : 0;
    if (!ret && h.name && s->ops->name_of) {
        u8 name[32];
        unsigned nl = s->ops->name_of(s, skb, name);
        unsigned n = std::min(nl, h.namelen);
        if (copy_to_user(h.name, name, n) || put_user_u32(nl, msg + 4)) ret = -EFAULT;
    } else if (!ret && put_user_u32(0, msg + 4)) {
        ret = -EFAULT;
    }
    cmsg_writer w{h.control, h.controllen};
    if (!ret && h.control) ret = sock_recv_ts_and_drops(&w, sk, skb);
    if (!ret) ret = scm_recv(s, &w, h.control);
    if (!ret && (put_user_u32(w.used, msg + 20) || put_user_u32(mflags | w.flags, msg + 24))) ret = -EFAULT;
    kfree_skb(skb);
    if (ret) return ret;
    return long((flags & MSG_TRUNC_K) ? len : copied);
}

// Up to vlen messages, each a 28-byte msghdr followed by its length word;
// the count received, or the first one's error.  Nothing waits here, so
// the timeout has nothing to bound.
long sys_recvmmsg(int fd, uaddr_t mmsg, unsigned vlen, unsigned flags, uaddr_t) {
    constexpr unsigned MMSGHDR_LEN = MSGHDR_LEN + 4;
    if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
    unsigned done = 0;
    for (; done < vlen; done++) {
        uaddr_t m = mmsg + done * MMSGHDR_LEN;
        long n = sys_recvmsg(fd, m, flags);
        // An error after the first message just ends the batch: if two were received and the third
        // call finds the queue empty, the result is 2.
        if (n < 0) {
            if (!done) return n;
            break;
        }
        if (put_user_u32(u32(n), m + MSGHDR_LEN)) return done ? long(done) : -EFAULT;
    }
    return long(done);
}

// socketcall's numbers for the calls this layer has.
long sys_socketcall(int call, uaddr_t args) {
    static const u8 nargs[] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3};
    // Must come before nargs is indexed; the table has 18 entries, with index 0 as filler. No
    // entry exceeds the six words of a.
    if (call < 1 || call > 17) return -EINVAL;
    u32 a[6] = {};
    for (int i = 0; i < nargs[call]; i++)
        if (get_user_u32(&a[i], args + uaddr_t(4 * i))) return -EFAULT;
    switch (call) {
    case 1: return sys_socket(int(a[0]), int(a[1]), int(a[2]));
    case 2: return sys_bind(int(a[0]), a[1], int(a[2]));
    case 11: return sys_sendto(int(a[0]), a[1], a[2], a[3], a[4], int(a[5]));
    case 14: return sys_setsockopt(int(a[0]), int(a[1]), int(a[2]), a[3], int(a[4]));
    case 15: return sys_getsockopt(int(a[0]), int(a[1]), int(a[2]), a[3], a[4]);
    case 16: return sys_sendmsg(int(a[0]), a[1], a[2]);
    case 17: return sys_recvmsg(int(a[0]), a[1], a[2]);
    // Numbers in range but not served end here, after their arguments were read, so a bad args
    // pointer gives -EFAULT first.
    default: return -EOPNOTSUPP;
    }
}

// ---- IP level --------------------------------------------------------------------------------
// The IP layer has no options of its own here; what reaches this point goes
// to the packet filter's socket options, as the kernel hands it over.
int ip_sockopt_unhandled_set(sock* sk, int optname, uaddr_t optval, unsigned optlen) {
    return nf_setsockopt(sk, PF_INET, optname, optval, optlen);
}
// The length goes both ways: it is read from user memory, may be changed by the handler through n,
// and is written back only on success.
int ip_sockopt_unhandled_get(sock* sk, int optname, uaddr_t optval, uaddr_t optlen) {
    u32 len;
    if (get_user_u32(&len, optlen)) return -EFAULT;
    int n = int(len);
    int err = nf_getsockopt(sk, PF_INET, optname, optval, &n);
    if (err >= 0 && put_user_u32(u32(n), optlen)) return -EFAULT;
    return err;
}
