// Board identity, board globals and the boot monitor's board-info record:
// the symbols the kernel exports to the card's modules.
#pragma once
#include "kern/sync.h"
#include "kern/types.h"

// ---- Board variant ---------------------------------------------------------------
// 1 when the board-variant GPIO inputs name that variant, else 0.  They read
// the hardware at every call; callable from any context after setup_arch.
int pyxl3_is_spire_pyxl();
int pyxl3_is_quill_200_pyxl();
int pyxl3_is_quill_400_pyxl();

// The fourth GPIO block: data register and the bits the board wires to it.
namespace pyxl3_gpio {
constexpr u32 ccsr_offset = 0x133000;
constexpr u32 map_size = 0x1000;
constexpr u32 data = 0x08;
constexpr u32 variant_bit0 = 0x00020000;   // code bit 0
constexpr u32 variant_bit1 = 0x00080000;   // code bit 1
constexpr unsigned rev_shift = 24;         // board revision, bits 27-24
constexpr u32 rev_mask = 0xF;
// Board-variant codes: (bit0 ? 1 : 0) + (bit1 ? 2 : 0).
constexpr int code_spire = 0;
constexpr int code_quill_400 = 2;
constexpr int code_quill_200 = 3;
inline int variant_code(u32 data_word) {
    return ((data_word & variant_bit0) ? 1 : 0) + ((data_word & variant_bit1) ? 2 : 0);
}
}  // namespace pyxl3_gpio

// ---- Board globals (exported; boardctl overwrites some at probe) -------------
extern int tolva_gbdtype;           // 0x10
extern int tolva_bdtype;            // 0x10
extern int tolva_subtype;           // 0x13
extern int tolva_fp_subtype;        // 0
extern u32 __iomem* tolva_cpldp;    // CPLD registers; a zeroed RAM placeholder until boardctl maps them
extern u8 __iomem* tolva_guts;      // device-configuration block (CCSR + 0xE0000), or NULL
extern u32 tolva_svr;               // the SoC's SVR
extern u64 zenq_ccsrbar;            // CCSR physical base
extern u8 __iomem* g_ccsrbp;        // 16 MiB mapping of CCSR (marlo_setup_law)
extern u32 isord_start;             // physical isord range [isord_start, isord_end)
extern u32 isord_end;

// Serialises every read-modify-write of a CPLD register; always irqsave.
extern spinlock_t cpld_lock;

constexpr u64 ZENQ_CCSRBAR = 0xFFB000000ull;
constexpr u32 DUMMY_TOLVA_CPLD_SIZE = 1556;

// ---- Board-info record (big-endian byte image) --------------------------------
namespace bdinfo {
constexpr u32 size = 0x5E0;                 // 1504 bytes
constexpr u32 bi_version = 0x4E;            // u16
constexpr u32 bi_isord_start = 0x54;
constexpr u32 bi_isord_end = 0x58;
constexpr u32 bi_bver_addr = 0x8C;          // version > 2
constexpr u32 bi_env_addr = 0x98;           // version > 3
constexpr u32 bi_env_len = 0x9C;            // version > 3
constexpr u32 bi_console_log_addr = 0xA0;   // version > 4
constexpr u32 bi_post_results_addr = 0xA4;  // version > 4
constexpr u32 bi_spin_table_addr = 0xAC;
constexpr u32 bi_num_cpus = 0xB0;
}  // namespace bdinfo

// The kernel's copy of the record; __res points at it.
extern u8 (&bd_info)[bdinfo::size];
extern u8* __res;
inline u32 bd_info_u32(u32 off) { return be32_load(bd_info + off); }
inline u16 bd_info_u16(u32 off) { return be16_load(bd_info + off); }

// Boot-monitor copies.
constexpr u32 PREKERN_BVER_SIZE = 512;
constexpr u32 PREKERN_ENV_SIZE = 1024;
constexpr u32 PREKERN_ENV_MAX = 0x3FC;
constexpr u32 PREKERN_CONSOLE_LOG_SIZE = 0x14000;
constexpr u32 PREKERN_POST_RESULTS_SIZE = 0x400;
extern char prekern_bver[PREKERN_BVER_SIZE];
extern char prekern_env[PREKERN_ENV_SIZE];
extern char prekern_console_log[PREKERN_CONSOLE_LOG_SIZE];      // not exported
extern char prekern_post_results[PREKERN_POST_RESULTS_SIZE];    // not exported

// Crash hand-over: kernel addresses of the record copy and of the tree as
// the boot monitor left it (not exported).
extern void* crash_bd_info;
extern void* crash_boot_params;

// The fixed region kept out of the allocator at every boot.
constexpr u32 ZENQ_FIXED_RESERVE_BASE = 0x30000000;
constexpr u32 ZENQ_FIXED_RESERVE_SIZE = 0x00C00000;

// ---- Memory helpers (exported) ---------------------------------------------------
// Addresses are physical.
void free_isord_mem(kulong start, kulong end);
void free_isord_highmem(kulong start, kulong end);
void free_highmem_pages(kulong addr, unsigned int order);
int zenq_dt_find_memory_size(u64* size);

// ---- Board hooks of the boot --------------------------------------------------------
void early_init_marlo_board_info(unsigned long node);

// Resets the USB PHY through the CPLD (exported).
void setup_usb_phy_reset();
