// The socket layer: families, the descriptor calls, options at SOL_SOCKET
// and control messages, with the card's numbering of options 35 and up
// (what the card's user space is built against).  User structures are the
// 32-bit big-endian ones.
#pragma once
#include <mutex>
#include "kern/inet.h"

constexpr int AF_UNSPEC_K = 0, AF_INET_K = 2, AF_INET6_K = 10, AF_NETLINK_K = 16, NPROTO_K = 37;
constexpr int SOCK_STREAM_K = 1, SOCK_DGRAM_K = 2, SOCK_RAW_K = 3, SOCK_MAX_K = 11;
constexpr int SOL_IP_K = 0, SOL_SOCKET_K = 1, SOL_TCP_K = 6, SOL_UDP_K = 17, SOL_NETLINK_K = 270;

// Options at SOL_SOCKET (PowerPC values for 16 to 21).
constexpr int SO_DEBUG_K = 1, SO_REUSEADDR_K = 2, SO_TYPE_K = 3, SO_ERROR_K = 4, SO_DONTROUTE_K = 5,
              SO_BROADCAST_K = 6, SO_SNDBUF_K = 7, SO_RCVBUF_K = 8, SO_KEEPALIVE_K = 9, SO_OOBINLINE_K = 10,
              SO_NO_CHECK_K = 11, SO_PRIORITY_K = 12, SO_LINGER_K = 13, SO_RCVLOWAT_K = 16, SO_SNDLOWAT_K = 17,
              SO_RCVTIMEO_K = 18, SO_SNDTIMEO_K = 19, SO_PASSCRED_K = 20, SO_PEERCRED_K = 21,
              SO_BINDTODEVICE_K = 25, SO_TIMESTAMP_K = 29, SO_ACCEPTCONN_K = 30, SO_SNDBUFFORCE_K = 32,
              SO_RCVBUFFORCE_K = 33;
// The VRF options, and the kernel's options after 34 moved up by three.
constexpr int SO_VRF = 35, SO_TASK_VRF = 36;
constexpr int SO_TIMESTAMPNS_K = 38, SO_MARK_K = 39, SO_TIMESTAMPING_K = 40, SO_PROTOCOL_K = 41,
              SO_DOMAIN_K = 42, SO_RXQ_OVFL_K = 43;
// Control-message types follow the options.
constexpr int SCM_CREDENTIALS_K = 2;
constexpr int SCM_TIMESTAMP_K = SO_TIMESTAMP_K, SCM_TIMESTAMPNS_K = SO_TIMESTAMPNS_K,
              SCM_TIMESTAMPING_K = SO_TIMESTAMPING_K, SCM_RXQ_OVFL_K = SO_RXQ_OVFL_K;

// SO_TIMESTAMPING bits.
constexpr unsigned SOF_TIMESTAMPING_TX_HARDWARE = 1, SOF_TIMESTAMPING_TX_SOFTWARE = 2,
                   SOF_TIMESTAMPING_RX_HARDWARE = 4, SOF_TIMESTAMPING_RX_SOFTWARE = 8,
                   SOF_TIMESTAMPING_SOFTWARE = 16, SOF_TIMESTAMPING_SYS_HARDWARE = 32,
                   SOF_TIMESTAMPING_RAW_HARDWARE = 64, SOF_TIMESTAMPING_MASK = 127;
// sock::sk_flags bits.
enum sock_flags_k {
    SOCK_DBG_K, SOCK_RCVTSTAMP_K, SOCK_RCVTSTAMPNS_K, SOCK_LOCALROUTE_K, SOCK_BROADCAST_K, SOCK_KEEPOPEN_K,
    SOCK_URGINLINE_K, SOCK_RXQ_OVFL_K, SOCK_TIMESTAMPING_RX_SOFTWARE_K, SOCK_TIMESTAMPING_SOFTWARE_K,
    SOCK_TIMESTAMPING_TX_HARDWARE_K, SOCK_TIMESTAMPING_TX_SOFTWARE_K, SOCK_TIMESTAMPING_RX_HARDWARE_K,
    SOCK_TIMESTAMPING_SYS_HARDWARE_K, SOCK_TIMESTAMPING_RAW_HARDWARE_K, SOCK_RCVBUF_LOCK_K, SOCK_SNDBUF_LOCK_K,
    SOCK_LINGER_K, SOCK_PASSCRED_K,
};
inline bool sock_flag(const sock* sk, int f) { return sk->sk_flags >> f & 1; }
inline void sock_set_flag(sock* sk, int f) { sk->sk_flags |= 1ul << f; }
inline void sock_reset_flag(sock* sk, int f) { sk->sk_flags &= ~(1ul << f); }
inline void sock_valbool_flag(sock* sk, int f, bool v) { v ? sock_set_flag(sk, f) : sock_reset_flag(sk, f); }
constexpr u32 SYSCTL_RMEM_MAX = 131071, SYSCTL_WMEM_MAX = 131071;
constexpr int SOCK_MIN_RCVBUF = 256, SOCK_MIN_SNDBUF = 2048;
// The card's LONG_MAX: a socket timeout without a limit.
constexpr s32 MAX_SCHEDULE_TIMEOUT_K = 0x7FFFFFFF;

// recvmsg/sendmsg flags.
constexpr unsigned MSG_TRUNC_K = 0x20, MSG_DONTWAIT_K = 0x40, MSG_CTRUNC_K = 0x8;

// A socket of a descriptor.
struct net_socket;
struct proto_ops_k {
    int family;
    int (*bind)(net_socket* s, const u8* addr, unsigned len) = nullptr;
    // The whole message, already in kernel memory.
    int (*sendmsg)(net_socket* s, const u8* data, size_t len) = nullptr;
    int (*setsockopt)(net_socket* s, int level, int optname, uaddr_t optval, unsigned optlen) = nullptr;
    int (*getsockopt)(net_socket* s, int level, int optname, uaddr_t optval, uaddr_t optlen) = nullptr;
    // The sender's address of a received buffer (msg_name), its length.
    unsigned (*name_of)(net_socket* s, sk_buff* skb, u8* buf) = nullptr;
    unsigned data_offset = 0;   // bytes of the buffer before the data (the UDP header)
};
struct net_socket {
    int type = 0;
    sock* sk = nullptr;
    const proto_ops_k* ops = nullptr;
    std::mutex lock;   // the socket lock (lock_sock)
};
// The socket of a descriptor, held (with its file) for the call: get() is
// nullptr and err() -EBADF or -ENOTSOCK when fd names no socket.
class SockRef {
public:
    explicit SockRef(int fd);
    ~SockRef();
    SockRef(const SockRef&) = delete;
    SockRef& operator=(const SockRef&) = delete;
    net_socket* get() const { return s_; }
    int err() const { return err_; }
private:
    file* f_ = nullptr;
    net_socket* s_ = nullptr;
    int err_ = 0;
};

// A socket not yet hashed anywhere, holding a reference on its namespace.
sock* sk_alloc(net* n, int family, int type, u8 protocol);
// Moves sk's namespace to n: n's reference passes to the socket, the old
// namespace's reference is dropped.
void sk_change_net(sock* sk, net* n);
// Queues a buffer for a reader (the receive-buffer limit, the drop count).
// 0, or -ENOMEM when the buffer is full (the buffer is not freed).
int sock_queue_rcv_skb(sock* sk, sk_buff* skb);

// ---- The calls -----------------------------------------------------------------------------
int sys_socket(int family, int type, int protocol);
int sys_bind(int fd, uaddr_t addr, int addrlen);
int sys_setsockopt(int fd, int level, int optname, uaddr_t optval, int optlen);
int sys_getsockopt(int fd, int level, int optname, uaddr_t optval, uaddr_t optlen);
long sys_sendto(int fd, uaddr_t buf, size_t len, unsigned flags, uaddr_t addr, int addrlen);
long sys_sendmsg(int fd, uaddr_t msg, unsigned flags);
long sys_recvmsg(int fd, uaddr_t msg, unsigned flags);
long sys_recvmmsg(int fd, uaddr_t mmsg, unsigned vlen, unsigned flags, uaddr_t timeout);
// socketcall (102): the call number and a user array of arguments.
long sys_socketcall(int call, uaddr_t args);

// The options at SOL_SOCKET (the card's sock_setsockopt and sock_getsockopt).
int sock_setsockopt(net_socket* s, int optname, uaddr_t optval, unsigned optlen);
int sock_getsockopt(net_socket* s, int optname, uaddr_t optval, uaddr_t optlen);
// IP-level options that no handler of the IP layer took: -ENOPROTOOPT
// until a table of the packet filter answers here.
int ip_sockopt_unhandled_set(sock* sk, int optname, uaddr_t optval, unsigned optlen);
int ip_sockopt_unhandled_get(sock* sk, int optname, uaddr_t optval, uaddr_t optlen);

// Routing netlink's receive of one sendmsg (rtnetlink.cpp): replies and
// acknowledgements go to sk's receive queue.
void rtnetlink_rcv(sock* sk, const u8* data, size_t len);
