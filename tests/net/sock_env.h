// User-space helpers for the socket and netlink tests: a process with
// scratch memory, option calls by number, one receive with its control
// messages.
#pragma once
#include <map>
#include "kern/errno.h"
#include "kern/nsproxy.h"
#include "kern/rtnetlink.h"
#include "kern/socket.h"
#include "kernel/syscalls.h"
#include "net_env.h"

struct Cmsg {
    int level, type;
    Frame data;
};
struct Received {
    long ret = 0;
    Frame data;
    std::vector<Cmsg> cmsgs;
    u32 flags = 0;
    Frame name;
};

class SockFixture : public NetFixture {
protected:
    void TearDown() override {
        for (task_struct* t : tasks_) uspace_destroy_task(t);
        tasks_.clear();
        NetFixture::TearDown();
    }
    // A process (root or not) with a scratch page; the calls below act as it.
    task_struct* proc(bool root = true) {
        task_struct* t = uspace_create_task(root ? "vrfd" : "nobody", root);
        tasks_.push_back(t);
        scratch_[t] = uspace_alloc(t, 65536);
        return t;
    }
    uaddr_t mem(task_struct* t) { return scratch_.at(t); }
    void poke(task_struct* t, uaddr_t off, const void* b, size_t n) { ASSERT_TRUE(uspace_poke(t, mem(t) + off, b, n)); }
    Frame peek(task_struct* t, uaddr_t off, size_t n) {
        Frame b(n);
        EXPECT_TRUE(uspace_peek(t, mem(t) + off, b.data(), n));
        return b;
    }
    void poke32(task_struct* t, uaddr_t off, u32 v) {
        u8 b[4];
        be32_store(b, v);
        poke(t, off, b, 4);
    }
    u32 peek32(task_struct* t, uaddr_t off) { return be32_load(peek(t, off, 4).data()); }

    int sock(task_struct* t, int family, int type, int protocol = 0) {
        UserScope as(t);
        return sys_socket(family, type, protocol);
    }
    int setopt(task_struct* t, int fd, int level, int opt, int val, int optlen = 4) {
        poke32(t, 0, u32(val));
        UserScope as(t);
        return sys_setsockopt(fd, level, opt, mem(t), optlen);
    }
    // getsockopt: the result, the value (the bytes it wrote, as an int
    // buffer pre-filled with 0xAA) and the length it reported.
    int getopt(task_struct* t, int fd, int level, int opt, u32* val, int len = 4, int* outlen = nullptr) {
        poke32(t, 0, 0xAAAAAAAA);
        poke32(t, 8, u32(len));
        int rc;
        {
            UserScope as(t);
            rc = sys_getsockopt(fd, level, opt, mem(t), mem(t) + 8);
        }
        if (val) *val = peek32(t, 0);
        if (outlen) *outlen = int(peek32(t, 8));
        return rc;
    }
    int call(task_struct* t, unsigned nr, std::vector<kulong> a = {}) {
        kulong args[6] = {};
        for (size_t i = 0; i < a.size() && i < 6; i++) args[i] = a[i];
        UserScope as(t);
        return int(ppc_system_call(nr, args));
    }
    long send(task_struct* t, int fd, const Frame& msg) {
        poke(t, 0x1000, msg.data(), msg.size());
        UserScope as(t);
        return sys_sendto(fd, mem(t) + 0x1000, msg.size(), 0, 0, 0);
    }
    // One recvmsg into a buffer of `cap` bytes and a control area of `ctl` bytes.
    Received recv(task_struct* t, int fd, size_t cap = 4096, u32 ctl = 256) {
        // msghdr at 0x100, iovec at 0x200, name at 0x300, control at 0x400, data at 0x8000.
        u32 h[7] = {u32(mem(t) + 0x300), 32, u32(mem(t) + 0x200), 1, ctl ? u32(mem(t) + 0x400) : 0, ctl, 0};
        for (int i = 0; i < 7; i++) poke32(t, 0x100 + 4 * i, h[i]);
        poke32(t, 0x200, u32(mem(t) + 0x8000));
        poke32(t, 0x204, u32(cap));
        Received r;
        {
            UserScope as(t);
            r.ret = sys_recvmsg(fd, mem(t) + 0x100, 0);
        }
        if (r.ret < 0) return r;
        r.data = peek(t, 0x8000, std::min<size_t>(size_t(r.ret), cap));
        r.name = peek(t, 0x300, peek32(t, 0x104));
        u32 used = peek32(t, 0x114);
        r.flags = peek32(t, 0x118);
        Frame c = peek(t, 0x400, used);
        for (size_t at = 0; at + 12 <= used;) {
            u32 len = be32_load(&c[at]);
            r.cmsgs.push_back({int(be32_load(&c[at + 4])), int(be32_load(&c[at + 8])),
                               Frame(c.begin() + long(at + 12), c.begin() + long(std::min<size_t>(at + len, used)))});
            at += (len + 3) & ~3u;
        }
        return r;
    }

    std::vector<task_struct*> tasks_;
    std::map<task_struct*, uaddr_t> scratch_;
};
