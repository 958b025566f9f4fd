// The card's physical address space: RAM, MMIO regions owned by hardware
// models, ioremap, register accessors and the kernel linear map.
#pragma once
#include <string>
#include "kern/types.h"

// ---- Physical address space -------------------------------------------
// A model's MMIO region.  Values cross as the CPU's big-endian view: a
// 4-byte read returns the four bytes at `off` as a big-endian number; the
// little-endian accessors swap on the CPU side.
class MmioRegion {
public:
    virtual ~MmioRegion() = default;
    virtual u64 mmio_read(u64 off, unsigned size) = 0;            // size 1, 2, 4 or 8
    virtual void mmio_write(u64 off, unsigned size, u64 val) = 0;
    virtual std::string mmio_name() const = 0;
};

// Card RAM: [0, ram_size).  Its host backing is reserved once when the
// kernel library loads, so the linear map and kernel statics in card RAM
// exist from the start.  The machine sets how much of it the card has.
constexpr u64 RAM_MAX = 0x100000000ull;  // backing reserved for up to 4 GiB
void phys_set_ram_size(u64 bytes);
u64 phys_ram_size();
// Lowmem ends here (kernel linear map covers [0, lowmem_end)).
constexpr u64 LOWMEM_END = 0x30000000ull;

// Place a model's region at [base, base+size).  Regions may not overlap.
void phys_map_mmio(phys_addr_t base, u64 size, MmioRegion* region);
void phys_unmap_mmio(phys_addr_t base);
// Byte-level access to physical memory (RAM or MMIO); false when nothing
// answers at `pa` (the access is logged as a bus error).
bool phys_read(phys_addr_t pa, void* buf, u64 len);
bool phys_write(phys_addr_t pa, const void* buf, u64 len);
u64 phys_read_val(phys_addr_t pa, unsigned size);   // big-endian value; ~0 on a bus error
void phys_write_val(phys_addr_t pa, unsigned size, u64 val);
bool phys_is_ram(phys_addr_t pa, u64 len = 1);
bool phys_is_mmio(phys_addr_t pa);

// ---- Kernel linear map ------------------------------------------------
// Kernel pointers into card RAM are host pointers into its backing; these
// convert between them and physical addresses.  virt_to_phys of a pointer
// outside card RAM is a BUG.
void* phys_to_virt(phys_addr_t pa);
phys_addr_t virt_to_phys(const volatile void* p);
bool virt_is_ram(const volatile void* p);
#define __va(pa) phys_to_virt(pa)
#define __pa(p) virt_to_phys(p)
// The card's kernel virtual address (physical + PAGE_OFFSET) of a lowmem pointer.
inline u32 virt_to_kaddr(const volatile void* p) { return u32(virt_to_phys(p)) + PAGE_OFFSET; }

// ---- ioremap ------------------------------------------------------------
// Returns a cookie in a host range that is never mapped: only the
// accessors below may use it.  Fault-injectable as "ioremap".  Mappings are
// live items of the inventory.
void __iomem* ioremap(phys_addr_t pa, unsigned long size);
void __iomem* ioremap_nocache(phys_addr_t pa, unsigned long size);
void iounmap(volatile void __iomem* addr);
bool is_ioremap_cookie(const volatile void* p);
// The physical address behind an ioremap cookie (or a RAM pointer).
phys_addr_t iomem_to_phys(const volatile void* p);

// ---- Register accessors ---------------------------------------------------
// Work on ioremap cookies (routed to the model) and on ordinary kernel
// memory alike (a RAM placeholder standing in for registers).
u8 in_8(const volatile void __iomem* addr);
void out_8(volatile void __iomem* addr, u8 v);
u16 in_be16(const volatile void __iomem* addr);
void out_be16(volatile void __iomem* addr, u16 v);
u32 in_be32(const volatile void __iomem* addr);
void out_be32(volatile void __iomem* addr, u32 v);
u32 in_le32(const volatile void __iomem* addr);
void out_le32(volatile void __iomem* addr, u32 v);
u16 in_le16(const volatile void __iomem* addr);
void out_le16(volatile void __iomem* addr, u16 v);
inline u32 ioread32be(const volatile void __iomem* a) { return in_be32(a); }
inline void iowrite32be(u32 v, volatile void __iomem* a) { out_be32(a, v); }
inline u32 readl(const volatile void __iomem* a) { return in_le32(a); }
inline void writel(u32 v, volatile void __iomem* a) { out_le32(a, v); }
// Port I/O: the I/O space is reached through the window at isa_io_base
// (0 on a board without one).
extern unsigned long isa_io_base;
u8 inb(unsigned long port);
void outb(u8 v, unsigned long port);
void memcpy_fromio(void* dst, const volatile void __iomem* src, size_t n);
void memcpy_toio(volatile void __iomem* dst, const void* src, size_t n);
void memset_io(volatile void __iomem* dst, int c, size_t n);
// setbits32/clrbits32 as the PowerPC kernel has them (read-modify-write).
void setbits32(volatile void __iomem* addr, u32 bits);
void clrbits32(volatile void __iomem* addr, u32 bits);
void clrsetbits_be32(volatile void __iomem* addr, u32 clr, u32 set);

// Ordering barriers; counted so tests can see they were issued.
void ppc_sync();     // the "sync" instruction
void isync();
void eieio();
void mb();
void wmb();
void rmb();
unsigned long barrier_count();

// The SoC's processor version register (mfspr SVR); set by the machine.
u32 mfspr_svr();
void set_svr(u32 svr);
