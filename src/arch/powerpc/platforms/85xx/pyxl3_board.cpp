// Board identity, board globals and the boot monitor's board-info record.
#include <algorithm>
#include <cstring>
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "kern/machdep.h"

// ---- Board globals ------------------------------------------------------------------
namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct pyxl3_board_state {
    // Stands in for the CPLD registers until boardctl maps the real window.
    u32 dummy_tolva_cpld[DUMMY_TOLVA_CPLD_SIZE / 4] = {};
};
pyxl3_board_state st;
}  // namespace

int tolva_gbdtype = 0x10;
int tolva_bdtype = 0x10;
int tolva_subtype = 0x13;
int tolva_fp_subtype = 0;
u32 __iomem* tolva_cpldp = st.dummy_tolva_cpld;
u8 __iomem* tolva_guts = nullptr;
u32 tolva_svr = 0;
u64 zenq_ccsrbar = ZENQ_CCSRBAR;
u8 __iomem* g_ccsrbp = nullptr;
u32 isord_start = 0;
u32 isord_end = 0;
DEFINE_SPINLOCK(cpld_lock);
u8 __iomem* gccsr_gpio = nullptr;

// The record copy lives in the kernel image so the crash hand-over can pass
// its physical address to the next kernel.
KERNEL_RAM_STATIC(u8[bdinfo::size], bd_info);
u8* __res = bd_info;

static const char prekern_env_default[] = "PKRN_ENV_VAR=FALSE";
char prekern_bver[PREKERN_BVER_SIZE];
char prekern_env[PREKERN_ENV_SIZE] = "PKRN_ENV_VAR=FALSE";
char prekern_console_log[PREKERN_CONSOLE_LOG_SIZE];
char prekern_post_results[PREKERN_POST_RESULTS_SIZE];
void* crash_bd_info = nullptr;
void* crash_boot_params = nullptr;

EXPORT_SYMBOL(tolva_gbdtype);
EXPORT_SYMBOL(tolva_bdtype);
EXPORT_SYMBOL(tolva_subtype);
EXPORT_SYMBOL(tolva_fp_subtype);
EXPORT_SYMBOL(tolva_cpldp);
EXPORT_SYMBOL(tolva_guts);
EXPORT_SYMBOL(tolva_svr);
EXPORT_SYMBOL(zenq_ccsrbar);
EXPORT_SYMBOL(g_ccsrbp);
EXPORT_SYMBOL(__res);
EXPORT_SYMBOL(isord_start);
EXPORT_SYMBOL(isord_end);
EXPORT_SYMBOL(cpld_lock);
EXPORT_SYMBOL(prekern_bver);
EXPORT_SYMBOL(prekern_env);

// ---- Board-variant predicates ---------------------------------------------------------
// Read at every call: the inputs are hardware straps, never cached.  Without
// the GPIO mapping there is no answer, and no predicate claims the board.
static int pyxl3_board_code() {
    if (!gccsr_gpio) return -1;
    return pyxl3_gpio::variant_code(in_be32(gccsr_gpio + pyxl3_gpio::data));
}

int pyxl3_is_spire_pyxl() { return pyxl3_board_code() == pyxl3_gpio::code_spire ? 1 : 0; }

int pyxl3_is_quill_200_pyxl() {
    int code = pyxl3_board_code();
    if (code < 0) return 0;
    printk(KERN_INFO "pyxl3_is_quill_200_pyxl pinvalue: 0x%x\n", code);
    return code == pyxl3_gpio::code_quill_200 ? 1 : 0;
}

int pyxl3_is_quill_400_pyxl() {
    int code = pyxl3_board_code();
    if (code < 0) return 0;
    printk(KERN_INFO "pyxl3_is_quill_400_pyxl pinvalue: 0x%x\n", code);
    return code == pyxl3_gpio::code_quill_400 ? 1 : 0;
}

EXPORT_SYMBOL(pyxl3_is_spire_pyxl);
EXPORT_SYMBOL(pyxl3_is_quill_200_pyxl);
EXPORT_SYMBOL(pyxl3_is_quill_400_pyxl);

// ---- Board-info record ---------------------------------------------------------------------
// The record and the areas it names come from the boot monitor and are read
// through the linear map, so they must lie in RAM below the end of lowmem.
static u64 lowmem_limit() { return std::min<u64>(LOWMEM_END, phys_ram_size()); }

static bool prekern_area_ok(const char* what, u32 pa, u32 len) {
    if (u64(pa) + len <= lowmem_limit() && phys_is_ram(pa, len)) return true;
    printk(KERN_ERR "ZENQ: %s at 0x%08x (0x%x bytes) is outside low memory, not copied\n", what, pa, len);
    return false;
}

static void copy_prekern_bver(u32 pa) {
    // Bounded to 511 characters and a NUL, and to what lowmem holds.
    if (!prekern_area_ok("version string", pa, 1)) return;
    size_t avail = size_t(std::min<u64>(PREKERN_BVER_SIZE - 1, lowmem_limit() - pa));
    const char* src = static_cast<const char*>(__va(pa));
    size_t n = strnlen(src, avail);
    memcpy(prekern_bver, src, n);
    prekern_bver[n] = '\0';
}

static void copy_prekern_env() {
    memset(prekern_env, 0, sizeof(prekern_env));
    u32 len = bd_info_u32(bdinfo::bi_env_len);
    if (len > PREKERN_ENV_MAX) {
        // The clamped length is what the record copy (and the crash kernel) carries.
        len = PREKERN_ENV_MAX;
        be32_store(bd_info + bdinfo::bi_env_len, len);
    }
    u32 pa = bd_info_u32(bdinfo::bi_env_addr);
    if (len && prekern_area_ok("environment", pa, len)) memcpy(prekern_env, __va(pa), len);
}

static void copy_prekern_area(const char* what, u32 pa, char* dst, u32 len) {
    memset(dst, 0, len);
    if (pa && prekern_area_ok(what, pa, len)) memcpy(dst, __va(pa), len);
}

void early_init_marlo_board_info(unsigned long node) {
    printk(KERN_ALERT "Welcome to PYXL3\n");
    memset(bd_info, 0, sizeof(bd_info));
    crash_bd_info = bd_info;
    crash_boot_params = initial_boot_params;

    unsigned long size = 0;
    const u8* prop = static_cast<const u8*>(of_get_flat_dt_prop(node, "linux,bdinfo", &size));
    if (!prop || size < 4) return;
    // Only the last cell names the record.
    u32 rec = be32_load(prop + (size / 4 - 1) * 4);
    if (prekern_area_ok("board-info record", rec, bdinfo::size)) memcpy(bd_info, __va(rec), bdinfo::size);

    isord_start = bd_info_u32(bdinfo::bi_isord_start);
    isord_end = bd_info_u32(bdinfo::bi_isord_end);
    u16 version = bd_info_u16(bdinfo::bi_version);
    if (version > 2) copy_prekern_bver(bd_info_u32(bdinfo::bi_bver_addr));
    if (version > 3) copy_prekern_env();

    // CPUs 2 and 3 are the fast path's data-plane CPUs.
    strlcat(cmd_line, " isolcpus=2-3", COMMAND_LINE_SIZE);
    cmd_line[COMMAND_LINE_SIZE - 1] = '\0';

    if (version > 4) {
        copy_prekern_area("console log", bd_info_u32(bdinfo::bi_console_log_addr), prekern_console_log,
                          PREKERN_CONSOLE_LOG_SIZE);
        copy_prekern_area("POST results", bd_info_u32(bdinfo::bi_post_results_addr), prekern_post_results,
                          PREKERN_POST_RESULTS_SIZE);
    }
    printk("isord_start:0x%x, isord_end:0x%x\n", isord_start, isord_end);
}

// ---- Early reservations ----------------------------------------------------------------------
static void marlo_early_reserve() {
    // The isord bounds are physical already (unlike the initrd's).
    if (isord_start && isord_end > isord_start) lmb_reserve(isord_start, isord_end - isord_start);
    // Reserved where the walk of the reservation map ends normally; the
    // legacy 32-bit pair form ends it early, before this point.
    if (!early_reserve_map_was_legacy()) lmb_reserve(ZENQ_FIXED_RESERVE_BASE, ZENQ_FIXED_RESERVE_SIZE);
}

// ---- Release of the isord range ------------------------------------------------------------
void free_highmem_pages(kulong addr, unsigned int order) {
    if (!addr) return;
    __free_pages(pfn_to_page(addr >> PAGE_SHIFT), order);
}

void free_isord_highmem(kulong start, kulong end) {
    if (start >= end) return;
    printk("Freeing isord high memory: %ldk freed\n", long(klong((end - start) >> 10)));
    // A partial last page is freed whole; pages past the end of RAM do not exist.
    for (u64 addr = start; addr < end && addr < phys_ram_size(); addr += PAGE_SIZE) {
        page* p = pfn_to_page(static_cast<unsigned long>(addr >> PAGE_SHIFT));
        ClearPageReserved(p);
        init_page_count(p);
        free_highmem_pages(kulong(addr), 0);
        totalram_pages++;
    }
}

// The range is physical, as the record and free_isord_highmem have it; the
// crash-kernel bounds are compared in the same space.
void free_isord_mem(kulong start, kulong end) {
    kulong crash_start = kulong(crashk_res.start);
    kulong crash_end = kulong(crashk_res.end);
    printk(KERN_INFO "%s:%d - rd_start 0x%lx rd_end 0x%lx crashk_start 0x%lx crashk_end 0x%lx\n", __func__, __LINE__,
           (unsigned long)start, (unsigned long)end, (unsigned long)(kulong(crash_start + PAGE_OFFSET)),
           (unsigned long)(kulong(crash_end + PAGE_OFFSET)));
    bool crash_set = crashk_res.end > crashk_res.start;
    if (!crash_set || !(crash_end > start && crash_start < end)) {
        free_isord_highmem(start, end);
        return;
    }
    if (start < end && phys_is_ram(start, end - start)) memset(__va(start), 0, end - start);
    if (crash_start > start) free_isord_highmem(start, crash_start);
    if (crash_end < end) free_isord_highmem(crash_end + 1, end);
}

EXPORT_SYMBOL(free_isord_mem);
EXPORT_SYMBOL(free_isord_highmem);
EXPORT_SYMBOL(free_highmem_pages);

// ---- Memory size from the tree ---------------------------------------------------------------
static u32 root_cells(const char* name) {
    int len = 0;
    const void* p = of_get_property(of_root(), name, &len);
    return (p && len >= 4) ? be32_load(p) : 1;
}

int zenq_dt_find_memory_size(u64* size) {
    *size = 0;
    device_node* np = of_find_node_by_path("/memory");
    if (!np) return -1;
    int len = 0;
    const u8* reg = static_cast<const u8*>(of_get_property(np, "reg", &len));
    // The size follows the address cells of the first range (with the
    // card's one-cell layout that is the second cell).
    u32 ac = root_cells("#address-cells"), sc = root_cells("#size-cells");
    if (!reg || sc < 1 || sc > 2 || len < int((ac + sc) * 4)) {
        of_node_put(np);
        return -1;
    }
    u64 v = 0;
    for (u32 i = 0; i < sc; i++) v = v << 32 | be32_load(reg + (ac + i) * 4);
    *size = v;
    of_node_put(np);
    printk(KERN_DEBUG "%s: Memory Size: %ud\n", __func__, u32(*size));
    return 0;
}
EXPORT_SYMBOL(zenq_dt_find_memory_size);

// ---- /proc/cpuinfo --------------------------------------------------------------------------
static void marlo_cpuinfo_memory(seq_file* m) {
    seq_printf(m, "Memory\t\t: %d MB\n", int(total_memory >> 20));
}

// ---- Boot hooks and reset -----------------------------------------------------------------------
static void marlo_install_boot_hooks() {
    board_boot_hooks.early_init_dt_scan_chosen_board = early_init_marlo_board_info;
    board_boot_hooks.early_reserve_board = marlo_early_reserve;
    board_boot_hooks.cpuinfo_summary_tail = marlo_cpuinfo_memory;
}
static struct marlo_hooks_installer {
    marlo_hooks_installer() { marlo_install_boot_hooks(); }
} marlo_hooks_installer_;

static void pyxl3_board_reset() {
    st = {};
    tolva_gbdtype = 0x10;
    tolva_bdtype = 0x10;
    tolva_subtype = 0x13;
    tolva_fp_subtype = 0;
    tolva_cpldp = st.dummy_tolva_cpld;
    tolva_guts = nullptr;
    tolva_svr = 0;
    zenq_ccsrbar = ZENQ_CCSRBAR;
    g_ccsrbp = nullptr;
    gccsr_gpio = nullptr;
    isord_start = isord_end = 0;
    memset(bd_info, 0, sizeof(bd_info));
    __res = bd_info;
    memset(prekern_bver, 0, sizeof(prekern_bver));
    memset(prekern_env, 0, sizeof(prekern_env));
    memcpy(prekern_env, prekern_env_default, sizeof(prekern_env_default));
    memset(prekern_console_log, 0, sizeof(prekern_console_log));
    memset(prekern_post_results, 0, sizeof(prekern_post_results));
    crash_bd_info = crash_boot_params = nullptr;
    marlo_install_boot_hooks();
}
kernel_reset_hook(pyxl3_board_reset);
