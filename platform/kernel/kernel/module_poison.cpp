// A module's address range after its unload.  dlclose gives the range back
// to the host, and the next object loaded (often the same module, loaded
// again) may land there: a call still running in the old module's text, or
// a pointer to its tables, would then run or read the new copy silently.
// In the sanitizer builds the loader keeps the range reserved with no
// access at all, so any such use faults at the first instruction or load,
// with the sanitizer's report of where it came from.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernel/mod_internal.h"

namespace kmod {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool poison_unloaded = true;
#else
constexpr bool poison_unloaded = false;
#endif

struct find_ctx {
    ElfW(Addr) base;
    const char* name;
    std::vector<object_range>* out;
};

int collect(dl_phdr_info* info, size_t, void* data) {
    auto* c = static_cast<find_ctx*>(data);
    if (info->dlpi_addr != c->base || !info->dlpi_name || std::strcmp(info->dlpi_name, c->name) != 0) return 0;
    // The dynamic loader reserves one block for all the loadable segments:
    // one range from the first to the end of the last, so the reserved
    // ranges of many unloads stay few mappings.
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        start = std::min(start, uintptr_t(info->dlpi_addr + ph.p_vaddr) & ~(page - 1));
        end = std::max(end, uintptr_t(info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1));
    }
    if (start < end) c->out->push_back({start, end - start});
    return 1;
}

}  // namespace

std::vector<object_range> object_ranges(void* handle) {
    std::vector<object_range> v;
    if (!poison_unloaded || !handle) return v;
    link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return v;
    find_ctx c{lm->l_addr, lm->l_name, &v};
    dl_iterate_phdr(collect, &c);
    return v;
}

void poison_ranges(const std::vector<object_range>& ranges) {
    for (const object_range& r : ranges) {
        // Only where nothing took the range meanwhile: never over a mapping
        // that is in use.
        void* at = ::mmap(reinterpret_cast<void*>(r.start), r.len, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != MAP_FAILED && at != reinterpret_cast<void*>(r.start)) ::munmap(at, r.len);
    }
}

}  // namespace kmod
