// Fuzz target: one request on a socket as user space makes it, with the
// bytes user space hands over: a device ioctl (the 32-byte ifreq and,
// for the statistics record, its buffer), or an option at SOL_SOCKET set
// or read (ints, device names, struct linger, struct timeval).  After each
// input the socket is closed and the task, the devices and their words go
// back to where they were; every namespace's reference count, every
// packet buffer and every socket must be as before, no buffer size may be
// left below its floor, and no reply may claim more than was asked: a
// difference, a BUG or a crash is a finding.
//
// Input: byte 0 the call and its setting (bits 0-1: 0 or 3 ioctl, 1
// setsockopt, 2 getsockopt; bit 2: a user without capabilities; bit 3: a
// netlink socket; bits 4-5: the socket's VRF, 0, 2, 4 or 8; bit 6: the
// ifreq's data word points at a 144-byte buffer), bytes 1-4 the request
// or option number, bytes 5-6 the option length, all big-endian; the rest
// is the record in user memory.
//
// As in the other targets, libFuzzer's coverage is the features derived
// here: the call, the number's low byte, the result.
#include <cstdint>
#include <cstdio>
#include "fuzz_checks.h"
#include "hw/card.h"
#include "hw/model.h"
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/simnet.h"
#include "kern/socket.h"
#include "kern/task.h"
#include "net/vrf.h"

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_features[4096];

namespace {

Card* card;   // never torn down: the process ends with the card running
net_device* eth0;
net_device* eth2;   // in VRF 2, where an opaque index joins the zelp address
task_struct* task;
uaddr_t mem;        // two pages: the record, then the length word and the data buffer
constexpr uaddr_t LEN_AT = 4096, DATA_AT = 4096 + 256;
u8 eth0_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
u8 eth2_mac[6] = {0x02, 0, 0, 0, 0, 0x02};

void feature(unsigned group, unsigned index) { fuzz_features[(group * 131 + index) % sizeof fuzz_features]++; }

void restore(net_device* dev) {
    dev->opqindex = dev->ext_word_a = dev->ext_word_b = dev->punt_enable = 0;
    rtnl_lock();
    if (!(dev->flags & IFF_UP)) dev_open(dev);
    rtnl_unlock();
}

int vrf_of(unsigned bits) {
    static const int ids[] = {0, 2, 4, 8};
    return ids[bits & 3];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_console(nullptr);
    card = new Card(BoardVariant::spire);
    if (!card->boot()) __builtin_trap();
    eth0 = simnet_create(&init_net, "eth0", eth0_mac);
    net* v2 = get_net_ns_by_vrfid(2);
    eth2 = simnet_create(v2, "eth2", eth2_mac);
    put_net(v2);
    if (!eth0 || !eth2) __builtin_trap();
    task = uspace_create_task("sockfuzz");
    mem = uspace_alloc(task, 2 * 4096);
    if (!mem) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7 || size > 7 + 4096) return 0;
    const unsigned how = data[0];
    const u32 number = be32_load(data + 1);
    const unsigned optlen = be16_load(data + 5);
    std::vector<u8> rec(data + 7, data + size);
    if ((how & 0x40) && rec.size() >= 20) be32_store(rec.data() + 16, u32(mem + DATA_AT));
    long live = skb_live_count();
    long socks = sock_live_count();
    std::vector<int> counts = fuzz_net_refs();

    UserScope as(task);
    int fd = (how & 8) ? sys_socket(AF_NETLINK_K, SOCK_RAW_K, 0) : sys_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    if (fd < 0) __builtin_trap();
    if (int vrf = vrf_of(how >> 4)) {
        u8 b[4];
        be32_store(b, u32(vrf));
        uspace_poke(task, mem, b, 4);
        if (sys_setsockopt(fd, SOL_SOCKET_K, SO_VRF, mem, 4)) __builtin_trap();
    }
    uspace_set_root(task, !(how & 4));
    std::vector<u8> page(4096, 0);
    std::copy(rec.begin(), rec.end(), page.begin());
    uspace_poke(task, mem, page.data(), page.size());
    long rc;
    unsigned call = how & 3;
    if (call == 1) {
        rc = sys_setsockopt(fd, SOL_SOCKET_K, int(number), mem, int(optlen));
    } else if (call == 2) {
        u8 lb[4];
        be32_store(lb, optlen);
        uspace_poke(task, mem + LEN_AT, lb, 4);
        rc = sys_getsockopt(fd, SOL_SOCKET_K, int(number), mem, mem + LEN_AT);
        uspace_peek(task, mem + LEN_AT, lb, 4);
        if (rc == 0 && (be32_load(lb) > optlen || be32_load(lb) > 12)) {
            std::fprintf(stderr, "getsockopt %u wrote %u bytes of %u\n", number, be32_load(lb), optlen);
            __builtin_trap();
        }
    } else {
        rc = sys_ioctl(fd, number, mem);
    }
    {
        SockRef ref(fd);
        sock* sk = ref.get() ? ref.get()->sk : nullptr;
        if (!sk || sk->sk_sndbuf < SOCK_MIN_SNDBUF || sk->sk_rcvbuf < SOCK_MIN_RCVBUF) {
            std::fprintf(stderr, "buffer sizes %d %d\n", sk ? sk->sk_sndbuf : 0, sk ? sk->sk_rcvbuf : 0);
            __builtin_trap();
        }
        feature(4, unsigned(sk->sk_bound_dev_if != 0));
    }
    feature(1, call * 256 + (number & 0xFF));
    feature(2, unsigned(-rc) & 0xFF);
    feature(3, vrf_of(how >> 4) * 4 + ((how >> 2) & 3));
    sys_close(fd);
    uspace_set_root(task, true);
    task_set_net(task, &init_net);   // SO_TASK_VRF moves the task
    restore(eth0);
    restore(eth2);
    fuzz_forget_console_log(card);
    fuzz_check_net_refs(counts);
    if (sock_live_count() != socks) {
        std::fprintf(stderr, "sockets left: %ld\n", sock_live_count() - socks);
        __builtin_trap();
    }
    fuzz_check_after_input(live);
    return 0;
}
