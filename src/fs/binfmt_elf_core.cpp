// ELF core files of 32-bit big-endian PowerPC processes: the plain writer
// and the gzip writer, whose decompressed bytes are the plain writer's
// core byte for byte (alignment gaps and absent pages as zero bytes).
#include <algorithm>
#include <cstring>
#include <vector>
#include <zlib.h>
#include "coredump_internal.h"
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/crash.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {

constexpr u32 NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6;
constexpr u32 PF_SIGNALED_FLAG = 0x00000400;
constexpr unsigned ELF_EXEC_PAGESIZE = 4096;
constexpr unsigned GZ_CHUNK = 0xA000;
constexpr size_t GZBUF_SIZE = 64 * 1024;
// Room for deflate at window bits 15 and memory level 6: its state, the
// 64 KiB window, the 64 KiB prev chain, the 16 KiB hash heads and the
// 16 KiB pending buffer, with slack.
constexpr size_t DEFLATE_WORKSPACE_SIZE = 256 * 1024;

void put16(std::vector<u8>& b, size_t at, u32 v) { b[at] = u8(v >> 8); b[at + 1] = u8(v); }
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = u8(v >> (24 - 8 * i));
}

struct memelfnote {
    u32 type;
    std::vector<u8> desc;
};

size_t note_size(const memelfnote& n) { return 12 + 8 + ((n.desc.size() + 3) & ~size_t(3)); }   // "CORE\0" pads to 8

// struct timeval of the card: 32-bit seconds and microseconds, from ticks.
void put_ticks(std::vector<u8>& b, size_t at, u64 ticks) {
    put32(b, at, u32(ticks / HZ));
    put32(b, at + 4, u32((ticks % HZ) * (1000000 / HZ)));
}

// elf_prstatus, 268 bytes: siginfo (signo, code, errno), cursig, sigpend,
// sighold, pid, ppid, pgrp, sid, four timevals, 48 general registers,
// fpvalid.
memelfnote prstatus(task_struct* th, long signr, const user_regs32* regs) {
    memelfnote n{NT_PRSTATUS, std::vector<u8>(268, 0)};
    auto& b = n.desc;
    put32(b, 0, u32(signr));
    put16(b, 12, u32(signr));
    put32(b, 16, u32(th->sigpending));
    put32(b, 20, u32(th->sigblocked));
    put32(b, 24, u32(th->pid));
    put32(b, 28, u32(th->ppid));
    // A process of the card leads its own process group and session.
    put32(b, 32, u32(th->tgid));
    put32(b, 36, u32(th->tgid));
    bool leader = th->pid == th->tgid;
    put_ticks(b, 40, leader ? thread_group_utime(th) : task_utime(th));
    put_ticks(b, 48, leader ? thread_group_stime(th) : task_stime(th));
    u32 w[48] = {};
    std::memcpy(w, regs->gpr, sizeof regs->gpr);
    const u32 rest[] = {regs->nip, regs->msr, regs->orig_gpr3, regs->ctr, regs->link, regs->xer,
                        regs->ccr, regs->mq, regs->trap, regs->dar, regs->dsisr, regs->result};
    std::memcpy(w + 32, rest, sizeof rest);
    for (int i = 0; i < 48; i++) put32(b, 72 + 4 * i, w[i]);
    put32(b, 264, 1);   // the floating-point note follows
    return n;
}

// elf_prpsinfo, 128 bytes: state, sname, zomb, nice, flag, uid, gid, pid,
// ppid, pgrp, sid, fname[16], psargs[80].
memelfnote prpsinfo(task_struct* t) {
    memelfnote n{NT_PRPSINFO, std::vector<u8>(128, 0)};
    auto& b = n.desc;
    b[1] = 'R';   // the dumping task runs
    put32(b, 4, t->pf_signaled ? PF_SIGNALED_FLAG : 0);
    put32(b, 8, t->cr.uid);
    put32(b, 12, t->cr.gid);
    put32(b, 16, u32(t->tgid));
    put32(b, 20, u32(t->ppid));
    put32(b, 24, u32(t->tgid));
    put32(b, 28, u32(t->tgid));
    std::memcpy(&b[32], t->comm.data(), std::min<size_t>(t->comm.size(), 15));
    // psargs: the argument strings exec left on the stack, at most 79
    // bytes, each NUL turned into a blank.
    constexpr size_t ELF_PRARGSZ = 80;
    const mm_struct* mm = t->mm.get();
    size_t len = mm->arg_end > mm->arg_start ? mm->arg_end - mm->arg_start : 0;
    len = std::min(len, ELF_PRARGSZ - 1);
    if (len && uspace_peek(t, mm->arg_start, &b[48], len))
        for (size_t i = 0; i < len; i++)
            if (!b[48 + i]) b[48 + i] = ' ';
    return n;
}

// The vector exec saved, up to and including its AT_NULL pair.
memelfnote auxv_note(const mm_struct* mm) {
    const auto& v = mm->saved_auxv;
    size_t words = 0;
    do words += 2;
    while (words <= v.size() && v[words - 2] != 0);
    memelfnote n{NT_AUXV, std::vector<u8>(4 * words, 0)};
    for (size_t i = 0; i < words && i < v.size(); i++) put32(n.desc, 4 * i, v[i]);
    return n;
}

// 32 doubles and the FPSCR in the low word of a 33rd.
memelfnote prfpreg(const task_struct* th) {
    memelfnote n{NT_PRFPREG, std::vector<u8>(264, 0)};
    for (int i = 0; i < 32; i++) {
        u64 v;
        std::memcpy(&v, &th->fpr[i], 8);
        put32(n.desc, 8 * i, u32(v >> 32));
        put32(n.desc, 8 * i + 4, u32(v));
    }
    put32(n.desc, 260, th->fpscr);
    return n;
}

struct core_layout {
    std::vector<const vm_area_struct*> vmas;   // address order
    std::vector<memelfnote> notes;             // in writing order
    size_t notes_size = 0;
    u64 dataoff = 0;
    std::vector<u8> ehdr_phdrs;                // built on demand
};

// fill_note_info: the dumping thread first (with the process notes), then
// the others; every thread's registers.
void fill_note_info(core_layout& L, task_struct* t, long signr, user_regs32* regs) {
    std::vector<task_struct*> threads = core_threads(t);
    L.notes.push_back(prstatus(t, signr, regs));
    L.notes.push_back(prpsinfo(t));
    L.notes.push_back(auxv_note(t->mm.get()));
    L.notes.push_back(prfpreg(t));
    for (task_struct* th : threads) {
        if (th == t) continue;
        L.notes.push_back(prstatus(th, signr, &th->regs));
        L.notes.push_back(prfpreg(th));
    }
    for (const auto& v : t->mm->vmas) L.vmas.push_back(v.get());
    std::sort(L.vmas.begin(), L.vmas.end(), [](auto* a, auto* b) { return a->vm_start < b->vm_start; });
    for (const auto& n : L.notes) L.notes_size += note_size(n);
    u64 segs = L.vmas.size() + 1;   // no gate mapping on 32-bit PowerPC
    u64 offset = 52 + 32 * segs + L.notes_size;
    L.dataoff = (offset + ELF_EXEC_PAGESIZE - 1) & ~u64(ELF_EXEC_PAGESIZE - 1);
}

std::vector<u8> elf_header(const core_layout& L) {
    std::vector<u8> e(52, 0);
    const u8 ident[] = {0x7f, 'E', 'L', 'F', 1 /*ELFCLASS32*/, 2 /*ELFDATA2MSB*/, 1 /*EV_CURRENT*/, 0};
    std::memcpy(e.data(), ident, sizeof ident);
    put16(e, 16, 4);    // ET_CORE
    put16(e, 18, 20);   // EM_PPC
    put32(e, 20, 1);
    put32(e, 28, 52);   // program headers right after
    put16(e, 40, 52);
    put16(e, 42, 32);
    put16(e, 44, u32(L.vmas.size() + 1));
    return e;
}

std::vector<u8> phdr(u32 type, u32 off, u32 vaddr, u32 filesz, u32 memsz, u32 flags, u32 align) {
    std::vector<u8> p(32, 0);
    put32(p, 0, type);
    put32(p, 4, off);
    put32(p, 8, vaddr);
    put32(p, 16, filesz);
    put32(p, 20, memsz);
    put32(p, 24, flags);
    put32(p, 28, align);
    return p;
}

std::vector<u8> load_phdr(const vm_area_struct* v, u64 off, unsigned long filter) {
    u32 flags = (v->vm_flags & VM_READ ? 4 : 0) | (v->vm_flags & VM_WRITE ? 2 : 0) | (v->vm_flags & VM_EXEC ? 1 : 0);
    return phdr(1, u32(off), v->vm_start, u32(vma_dump_size(v, filter)), v->vm_end - v->vm_start, flags,
                ELF_EXEC_PAGESIZE);
}

// The page at a user address when it is present (get_dump_page).
bool dump_page(mm_struct* mm, uaddr_t a, u8* out) {
    auto it = mm->ptes.find(a);
    return it != mm->ptes.end() && read_user_page(it->second.pfn, out);
}

// The dump's body, the same for both writers: the sink writes bytes
// (false on a short write), pads with zeros (a hole for the plain writer)
// and counts what it produced.
struct core_sink {
    virtual bool write(const void* p, size_t n) = 0;
    virtual bool skip(size_t n) = 0;   // zero bytes
    virtual u64 produced() const = 0;
    virtual ~core_sink() = default;
};

bool write_note(core_sink& s, const memelfnote& n) {
    std::vector<u8> h(12, 0);
    put32(h, 0, 5);
    put32(h, 4, u32(n.desc.size()));
    put32(h, 8, n.type);
    static const char name[8] = "CORE";
    if (!s.write(h.data(), 12) || !s.write(name, 5)) return false;
    if (!s.skip(((s.produced() + 3) & ~u64(3)) - s.produced())) return false;
    if (!s.write(n.desc.data(), n.desc.size())) return false;
    if (!s.skip(((s.produced() + 3) & ~u64(3)) - s.produced())) return false;
    return true;
}

// The dump after what `size` already counts (the gzip header): the ELF
// header, the program headers, the notes, then each area's pages.
// false when a write was short; a size limit ends the dump as success.
bool write_core_body(core_sink& s, core_layout& L, mm_struct* mm, u64 size, u64 limit) {
    unsigned long filter = mm->dump_filter;
    std::vector<u8> eh = elf_header(L);
    if ((size += 52) > limit) return true;
    if (!s.write(eh.data(), eh.size())) return false;
    u64 segs = L.vmas.size() + 1;
    std::vector<u8> np = phdr(4, u32(52 + 32 * segs), 0, u32(L.notes_size), 0, 0, 0);
    if ((size += 32) > limit) return true;
    if (!s.write(np.data(), 32)) return false;
    u64 off = L.dataoff;
    for (const vm_area_struct* v : L.vmas) {
        std::vector<u8> p = load_phdr(v, off, filter);
        off += vma_dump_size(v, filter);
        if ((size += 32) > limit) return true;
        if (!s.write(p.data(), 32)) return false;
    }
    for (const auto& n : L.notes)
        if (!write_note(s, n)) return false;
    if (!s.skip(L.dataoff - s.produced())) return false;
    u8 buf[PAGE_SIZE];
    for (const vm_area_struct* v : L.vmas) {
        u64 end = u64(v->vm_start) + vma_dump_size(v, filter);
        for (u64 a = v->vm_start; a < end; a += PAGE_SIZE) {
            size += PAGE_SIZE;
            bool ok = dump_page(mm, uaddr_t(a), buf) ? s.write(buf, PAGE_SIZE) : s.skip(PAGE_SIZE);
            if (!ok) return false;
            // The page that takes the size over the limit is still written.
            if (size > limit) return true;
        }
    }
    return true;
}

// ---- Plain writer ----------------------------------------------------------------
struct plain_sink : core_sink {
    core_file* f;
    u64 pos = 0;
    explicit plain_sink(core_file* file) : f(file) {}
    bool write(const void* p, size_t n) override {
        if (!f->write(p, n)) return false;
        pos += n;
        return true;
    }
    bool skip(size_t n) override {
        if (!n) return true;
        if (!f->seek(n)) return false;
        pos += n;
        return true;
    }
    u64 produced() const override { return pos; }
};

// ---- gzip writer -------------------------------------------------------------------
// Reserved at boot: deflate's workspace (handed out by its allocator) and
// the output buffer.
u8* elf_init_reserved_workspace = nullptr;
u8* elf_init_reserved_gzbuf = nullptr;
size_t workspace_used = 0;
semaphore elf_comp_sema;

voidpf ws_alloc(voidpf, uInt items, uInt size) {
    size_t n = (size_t(items) * size + 15) & ~size_t(15);
    if (workspace_used + n > DEFLATE_WORKSPACE_SIZE) return Z_NULL;
    voidpf p = elf_init_reserved_workspace + workspace_used;
    workspace_used += n;
    return p;
}
void ws_free(voidpf, voidpf) {}

struct gz_dump_stream : core_sink {
    core_file* f;
    z_stream z{};
    uLong crc = crc32(0L, Z_NULL, 0);
    bool failed = false;   // a short write or a deflate error: the member cannot be finished
    explicit gz_dump_stream(core_file* file) : f(file) {}

    // One round: a fresh window, deflate, the produced bytes written.
    // 1 output produced, 0 none, -1 failure.
    int round(int flush) {
        z.next_out = elf_init_reserved_gzbuf;
        z.avail_out = GZ_CHUNK;
        int rc = deflate(&z, flush);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            failed = true;
            return -1;
        }
        size_t n = GZ_CHUNK - z.avail_out;
        if (!f->write(elf_init_reserved_gzbuf, n)) {
            failed = true;
            return -1;
        }
        if (rc == Z_STREAM_END) return 0;
        return n ? 1 : 0;
    }
    bool write(const void* p, size_t n) override {
        if (failed) return false;
        crc = crc32(crc, static_cast<const Bytef*>(p), uInt(n));
        z.next_in = static_cast<Bytef*>(const_cast<void*>(p));
        z.avail_in = uInt(n);
        int r;
        while ((r = round(Z_NO_FLUSH)) > 0) {
        }
        return r == 0;
    }
    bool skip(size_t n) override {
        static const u8 zero_block[PAGE_SIZE] = {};
        while (n) {
            size_t c = std::min<size_t>(n, PAGE_SIZE);
            if (!write(zero_block, c)) return false;
            n -= c;
        }
        return true;
    }
    u64 produced() const override { return z.total_in; }
};

int elf_core_dump_compressed(long signr, user_regs32* regs, core_file* file, u64 limit) {
    if (down_interruptible(&elf_comp_sema)) {
        printk("Error acquiring elf compress semaphore");
        return 0;
    }
    task_struct* t = current_task();
    workspace_used = 0;
    std::memset(elf_init_reserved_workspace, 0, DEFLATE_WORKSPACE_SIZE);
    std::memset(elf_init_reserved_gzbuf, 0, GZBUF_SIZE);
    gz_dump_stream gz(file);
    gz.z.zalloc = ws_alloc;
    gz.z.zfree = ws_free;
    core_layout L;
    if (deflateInit2(&gz.z, 7, Z_DEFLATED, -15, 6, Z_DEFAULT_STRATEGY) != Z_OK) {
        up(&elf_comp_sema);
        return 0;
    }
    fill_note_info(L, t, signr, regs);
    t->pf_dumpcore = true;
    bool ok = true;
    u64 size = 0;
    if (limit >= 10) {
        static const u8 gzip_header[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
        ok = file->write(gzip_header, sizeof gzip_header);
        size = 10;
        if (ok) ok = write_core_body(gz, L, t->mm.get(), size, limit);
    }
    // A short write or a deflate error leaves a member that cannot be
    // finished: no end of stream and no trailer that would vouch for it.
    if (ok && !gz.failed) {
        int r;
        while ((r = gz.round(Z_FINISH)) > 0) {
        }
        ok = r == 0 && !gz.failed;
    }
    u32 isize = u32(gz.z.total_in);
    deflateEnd(&gz.z);
    if (ok) {
        u8 trailer[8];
        for (int i = 0; i < 4; i++) {
            trailer[i] = u8(gz.crc >> (8 * i));
            trailer[4 + i] = u8(isize >> (8 * i));
        }
        ok = file->write(trailer, 8);
    }
    up(&elf_comp_sema);
    return ok ? 1 : 0;
}

int elf_core_dump_uncompressed(long signr, user_regs32* regs, core_file* file, u64 limit) {
    task_struct* t = current_task();
    core_layout L;
    fill_note_info(L, t, signr, regs);
    t->pf_dumpcore = true;
    plain_sink s(file);
    return write_core_body(s, L, t->mm.get(), 0, limit) ? 1 : 0;
}

int init_elf_binfmt() {
    sema_init(&elf_comp_sema, 1);
    // Kept for the machine's life, across reboots of the card.
    static u8 workspace[DEFLATE_WORKSPACE_SIZE] __attribute__((aligned(16)));
    static u8 gzbuf[GZBUF_SIZE];
    elf_init_reserved_workspace = workspace;
    elf_init_reserved_gzbuf = gzbuf;
    return 0;
}

}  // namespace
core_initcall(init_elf_binfmt);

int elf_core_dump(long signr, user_regs32* regs, core_file* file, u64 limit) {
    return core_gzip ? elf_core_dump_compressed(signr, regs, file, limit)
                     : elf_core_dump_uncompressed(signr, regs, file, limit);
}
