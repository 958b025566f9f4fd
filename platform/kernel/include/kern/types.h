// Basic kernel types of the card: a 32-bit big-endian PowerPC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// The card's long is 32 bits.  Use these where the width shows (ioctl
// arguments, parsed numbers, "%lu" of a long, user addresses).
using kulong = u32;
using klong = s32;

using phys_addr_t = u64;   // 36-bit physical addresses
using dma_addr_t = u64;    // bus addresses seen by PCI devices
using resource_size_t = u64;
using loff_t = s64;
using gfp_t = unsigned;
using kdev_t = u32;         // 12-bit major, 20-bit minor
using umode_t = unsigned short;
using pid_t_k = int;

// A user-space address of the card (below TASK_SIZE).
using uaddr_t = u32;

constexpr kulong PAGE_SIZE = 4096;
constexpr kulong PAGE_SHIFT = 12;
constexpr kulong PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr u32 PAGE_OFFSET = 0xC0000000u;   // kernel linear map base
constexpr u32 TASK_SIZE = 0xC0000000u;

#define __iomem
#define __user
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Card bytes are big-endian images: load and store them explicitly.
inline u16 be16_load(const void* p) { auto b = static_cast<const u8*>(p); return u16(b[0] << 8 | b[1]); }
inline u32 be32_load(const void* p) {
    auto b = static_cast<const u8*>(p);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | u32(b[3]);
}
inline u64 be64_load(const void* p) { auto b = static_cast<const u8*>(p); return u64(be32_load(b)) << 32 | be32_load(b + 4); }
inline void be16_store(void* p, u16 v) { auto b = static_cast<u8*>(p); b[0] = u8(v >> 8); b[1] = u8(v); }
inline void be32_store(void* p, u32 v) {
    auto b = static_cast<u8*>(p);
    b[0] = u8(v >> 24); b[1] = u8(v >> 16); b[2] = u8(v >> 8); b[3] = u8(v);
}
inline void be64_store(void* p, u64 v) { auto b = static_cast<u8*>(p); be32_store(b, u32(v >> 32)); be32_store(b + 4, u32(v)); }
inline u32 le32_load(const void* p) { return __builtin_bswap32(be32_load(p)); }
inline void le32_store(void* p, u32 v) { be32_store(p, __builtin_bswap32(v)); }
inline u16 le16_load(const void* p) { auto b = static_cast<const u8*>(p); return u16(b[1] << 8 | b[0]); }

// Runs the pushed undo steps in reverse when it goes out of scope, unless
// released: a load sequence that unwinds itself.
class Unwind {
public:
    Unwind() = default;
    Unwind(const Unwind&) = delete;
    Unwind& operator=(const Unwind&) = delete;
    ~Unwind() { run(); }
    void push(std::function<void()> f) { steps_.push_back(std::move(f)); }
    void release() { steps_.clear(); }
    void run() {
        while (!steps_.empty()) { auto f = std::move(steps_.back()); steps_.pop_back(); f(); }
    }
private:
    std::vector<std::function<void()>> steps_;
};
