// User mappings: vm areas and remap_pfn_range, which makes user pages
// alias card RAM or registers for real.
#pragma once
#include "kern/types.h"

struct file;
struct vm_area_struct;
struct vm_operations_struct {
    void (*open)(vm_area_struct*) = nullptr;
    void (*close)(vm_area_struct*) = nullptr;
};
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40, VM_MAYSHARE = 0x80;
constexpr unsigned long VM_IO = 0x4000, VM_RESERVED = 0x80000;
constexpr unsigned long VM_ALWAYSDUMP = 0x04000000;   // in every core file
struct pgprot_t { unsigned long pgprot = 0; };
pgprot_t pgprot_noncached(pgprot_t p);
constexpr unsigned PROT_READ_K = 1, PROT_WRITE_K = 2;
constexpr unsigned MAP_SHARED_K = 1, MAP_PRIVATE_K = 2;

struct vm_area_struct {
    uaddr_t vm_start = 0, vm_end = 0;
    unsigned long vm_pgoff = 0;        // offset in pages
    unsigned long vm_flags = 0;
    pgprot_t vm_page_prot;
    const vm_operations_struct* vm_ops = nullptr;
    void* vm_private_data = nullptr;
    file* vm_file = nullptr;
};
// Maps [addr, addr+size) of the current task to physical frames from pfn
// on (RAM or MMIO).  -EINVAL for a range outside the vma; fault-injectable
// as "remap_pfn_range".
int remap_pfn_range(vm_area_struct* vma, uaddr_t addr, unsigned long pfn, unsigned long size, pgprot_t prot);
int io_remap_pfn_range(vm_area_struct* vma, uaddr_t addr, unsigned long pfn, unsigned long size, pgprot_t prot);
// 36-bit physical frames: pfn = physical >> PAGE_SHIFT.
