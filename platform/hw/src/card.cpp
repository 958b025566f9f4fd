// The card: maps the models, leaves the boot monitor's records in RAM as
// prekern does, and boots the kernel.
#include "hw/card.h"
#include "hw/framer.h"
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <libfdt.h>
#include "hw/cpld.h"
#include "hw/booke_timer.h"
#include "hw/cpus.h"
#include "hw/flash.h"
#include "hw/hostfpga.h"
#include "hw/mcheck_pin.h"
#include "hw/pcie.h"
#include "hw/soc.h"
#include "hw/uart.h"
#include "hw/gpio.h"
#include "hw/i2c.h"
#include "hw/switch_dma.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/mcheck.h"
#include "kern/memory.h"
#include "kern/smp.h"
#include "kern/time.h"

extern const unsigned char dtb_spire[];
extern const std::size_t dtb_spire_size;
extern const unsigned char dtb_quill200[];
extern const std::size_t dtb_quill200_size;
extern const unsigned char dtb_quill400[];
extern const std::size_t dtb_quill400_size;

namespace {
constexpr u32 kT1040Svr = 0x85280010;   // T104x, revision 1.0
constexpr u32 kBoardRev = 2;            // GPIO revision bits 27-24

// Where the boot monitor leaves things: a bump area in low RAM, clear of
// the isord range and of the fixed reservation at 0x3000_0000.
constexpr phys_addr_t kMonitorArea = 0x0E000000;
constexpr u64 kMonitorAreaSize = 0x01000000;

// Board-info record offsets (big-endian byte image).
namespace rec {
constexpr u32 size = 0x5E0;
constexpr u32 magic = 0x00;
constexpr u32 version = 0x4E;
constexpr u32 isord_start = 0x54;
constexpr u32 isord_end = 0x58;
constexpr u32 bver_addr = 0x8C;
constexpr u32 env_addr = 0x98;
constexpr u32 env_len = 0x9C;
constexpr u32 console_log_addr = 0xA0;
constexpr u32 post_results_addr = 0xA4;
constexpr u32 spin_table_addr = 0xAC;
constexpr u32 num_cpus = 0xB0;
constexpr u32 magic_word = 0x50524B4E;   // carried unchanged by the kernel
}  // namespace rec
constexpr u32 kConsoleLogSize = 0x14000;
constexpr u32 kPostResultsSize = 0x400;
constexpr u32 kSpinTableEntry = 0x20;

u32 variant_gpio_bits(BoardVariant v) {
    switch (v) {
    case BoardVariant::spire: return 0;
    case BoardVariant::unknown1: return ccsr_map::gpio_variant_bit0;
    case BoardVariant::quill400: return ccsr_map::gpio_variant_bit1;
    case BoardVariant::quill200: return ccsr_map::gpio_variant_bit0 | ccsr_map::gpio_variant_bit1;
    }
    return 0;
}

std::string console_log_text() {
    std::string s;
    for (int n = 0; s.size() < kConsoleLogSize; n++)
        s += "prekern: step " + std::to_string(n) + " done\n";
    s.resize(kConsoleLogSize);
    return s;
}

std::vector<u8> post_results_bytes() {
    std::string t = "POST: memory PASS\nPOST: i2c PASS\nPOST: pcie PASS\nPOST: flash PASS\n";
    std::vector<u8> v(kPostResultsSize, 0);
    std::copy(t.begin(), t.end(), v.begin());
    return v;
}

// CCSR writes that release, hold or reset a secondary core reach the cores.
class CardCcsr : public CcsrModel {
public:
    SecondaryCpus* cpus = nullptr;
protected:
    void on_write(u64 off, u32 value) override {
        CcsrModel::on_write(off, value);
        if (cpus) cpus->ccsr_written(off, value);
        if (off == ccsr_map::guts_rstcr && (value & ccsr_map::rstcr_hreset_req))
            machine_request_stop("reset", "RSTCR: hard reset requested");
    }
};

// The boot monitor's spin table: every entry as ePAPR leaves a waiting
// core (address 1, PIR = the core).
std::vector<u8> spin_table_bytes(u32 cpus) {
    std::vector<u8> v(kSpinTableEntry * std::max(1u, std::min(cpus, 64u)), 0);
    for (u32 n = 0; n * kSpinTableEntry < v.size(); n++) {
        be32_store(&v[n * kSpinTableEntry + cpus_map::entry_addr_lo], cpus_map::addr_waiting);
        be32_store(&v[n * kSpinTableEntry + cpus_map::entry_pir], n);
    }
    return v;
}

void check_fdt(int err, const char* what) {
    if (err < 0) machine_stop("halt", std::string("card: device tree ") + what + ": " + fdt_strerror(err));
}
}  // namespace

const char* board_variant_name(BoardVariant v) {
    switch (v) {
    case BoardVariant::spire: return "spire";
    case BoardVariant::quill200: return "quill200";
    case BoardVariant::quill400: return "quill400";
    case BoardVariant::unknown1: return "unknown1";
    }
    return "?";
}

bool board_variant_parse(const std::string& s, BoardVariant* v) {
    for (BoardVariant c : {BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400, BoardVariant::unknown1}) {
        if (s == board_variant_name(c)) {
            *v = c;
            return true;
        }
    }
    return false;
}

const unsigned char* card_dtb(BoardVariant v, size_t* size) {
    switch (v) {
    case BoardVariant::quill200: *size = dtb_quill200_size; return dtb_quill200;
    case BoardVariant::quill400: *size = dtb_quill400_size; return dtb_quill400;
    case BoardVariant::spire:
    case BoardVariant::unknown1: break;   // an unknown code still carries the spire tree
    }
    *size = dtb_spire_size;
    return dtb_spire;
}

struct Card::Impl {
    BoardVariant variant;
    BootMonitorConfig cfg;
    std::unique_ptr<CcsrModel> ccsr;
    std::unique_ptr<SecondaryCpus> cpus;
    bool cpus_mapped = false;
    std::unique_ptr<BookeTimersModel> coretimers;   // the cores' time base and watchdog
    std::unique_ptr<CpldModel> cpld;
    std::unique_ptr<NorFlashModel> flash;
    std::unique_ptr<SwitchDma> switches[2];   // the two switch chips' CMIC DMA
    std::unique_ptr<Uart16550Model> uarts[2];  // the first DUART: uart0, uart1
    SpiModels spi;                            // the eSPI pins and the framer
    std::unique_ptr<McheckPinModel> mcheck;    // CPU 0's machine-check input
    std::unique_ptr<GpioBlockModel> gpio;      // GPIO block 3: the search processors' soft errors
    std::unique_ptr<I2cControllerModel> i2c[4]; // the SoC's I2C controllers: i2c0..i2c3
    I2cControllerModel* i2c_ptrs[4] = {};
    int i2c_buses = 0;
    phys_addr_t dt = 0, bdinfo = 0;
    phys_addr_t next = kMonitorArea;
    bool mapped = false;

    phys_addr_t place(const void* data, u64 len) {
        phys_addr_t at = next;
        next = (next + len + 0xFFF) & ~0xFFFull;
        if (next > kMonitorArea + kMonitorAreaSize) machine_stop("halt", "card: boot monitor area full");
        if (len) phys_write(at, data, len);
        return at;
    }
    void map_models();
    void unmap_models();
    std::vector<u8> build_dt(u32 bdinfo_addr);
};

void Card::Impl::map_models() {
    auto card_ccsr = std::make_unique<CardCcsr>();
    cpus = std::make_unique<SecondaryCpus>(card_ccsr.get());
    cpus->set_entry(SECONDARY_ENTRY_PHYS, secondary_entry);
    card_ccsr->cpus = cpus.get();
    ccsr = std::move(card_ccsr);
    coretimers = std::make_unique<BookeTimersModel>();
    cpld = std::make_unique<CpldModel>();
    mcheck = std::make_unique<McheckPinModel>();
    flash = std::make_unique<NorFlashModel>();
    for (int u = 0; u < 2; u++) {
        uarts[u] = std::make_unique<Uart16550Model>("uart" + std::to_string(u));
        ccsr->attach(ccsr_map::duart1 + u64(u) * ccsr_map::uart_size, ccsr_map::uart_size, uarts[u].get());
    }
    // The DUART's two UARTs share one MPIC source: asserted while either is.
    for (int u = 0; u < 2; u++)
        uarts[u]->irq_out = [this](bool) {
            bool any = (uarts[0] && uarts[0]->irq_asserted()) || (uarts[1] && uarts[1]->irq_asserted());
            if (any) irq_hw_raise(ccsr_map::duart1_irq);
            else irq_hw_lower(ccsr_map::duart1_irq);
        };
    // The spire card wires search processor 0 to data bit 0x8 and 1 to 0x2;
    // the quill cards the other way round.
    bool spire = variant == BoardVariant::spire;
    gpio = std::make_unique<GpioBlockModel>("gpio", spire ? 0x8 : 0x2, spire ? 0x2 : 0x8);
    ccsr->attach(gpio_hw::block_off, gpio_hw::block_size, gpio.get());
    // Four I2C buses on the spire card, two on the others.
    i2c_buses = spire ? 4 : 2;
    for (int b = 0; b < i2c_buses; b++) {
        i2c[b] = std::make_unique<I2cControllerModel>(b);
        i2c_ptrs[b] = i2c[b].get();
        ccsr->attach(i2c_hw::ccsr_bus_offset[b], i2c_hw::block_size, i2c[b].get());
    }
    i2c_populate_card_buses(i2c_ptrs, i2c_buses, spire);
    cpld->write_observer = [this, spire](u64 off, u32 value) { i2c_cpld_reset_lines(i2c_ptrs, i2c_buses, spire, off, value); };
    phys_map_mmio(ccsr_map::base, ccsr_map::size, ccsr.get());
    phys_map_mmio(cpld_map::base, cpld_map::size, cpld.get());
    phys_map_mmio(flash_map::base, flash_map::size, flash.get());
    mapped = true;
    // The boot page window, unless RAM reaches up to it.
    cpus_mapped = phys_ram_size() <= cpus_map::boot_page;
    if (cpus_mapped) phys_map_mmio(cpus_map::boot_page, cpus_map::boot_page_size, cpus.get());
    // After CCSR, so that the CCSR model forwards the controller blocks.
    pcie_models_attach(variant);
    // The controllers' error interrupt is MPIC internal source 5; the card
    // routes it to the machine check of the CPU that sees it.
    if (PcieController* c2 = pcie_controller(2))
        c2->set_error_sink([c = ccsr.get()](u32) {
            if (c->reg(ccsr_map::mpic_iivpr5) & ccsr_map::mpic_ivpr_mask) return;
            if (c->reg(ccsr_map::mpic_iidr5) & ccsr_map::mpic_idr_machine_check) machine_check_input(MCSR_MCP);
        });
    hostfpga_attach();
    for (int u = 0; u < 2; u++) switches[u] = std::make_unique<SwitchDma>(u);
    spi = spi_models_attach();
    ccsr->set_reg(ccsr_map::gpio4_data, variant_gpio_bits(variant) | kBoardRev << 24);
}

void Card::Impl::unmap_models() {
    for (auto& sw : switches) sw.reset();
    hostfpga_detach();
    spi_models_detach(spi);
    pcie_models_detach();
    if (mapped) {
        phys_unmap_mmio(ccsr_map::base);
        phys_unmap_mmio(cpld_map::base);
        phys_unmap_mmio(flash_map::base);
        mapped = false;
    }
    if (cpus_mapped) phys_unmap_mmio(cpus_map::boot_page);
    cpus_mapped = false;
    if (auto* c = static_cast<CardCcsr*>(ccsr.get())) {
        c->cpus = nullptr;
        c->detach_all();
    }
    for (auto& u : uarts) u.reset();
    gpio.reset();
    for (auto& b : i2c) b.reset();
    for (auto& p : i2c_ptrs) p = nullptr;
    i2c_buses = 0;
    cpus.reset();
    coretimers.reset();
    ccsr.reset();
    cpld.reset();
    mcheck.reset();
    flash.reset();
}

std::vector<u8> Card::Impl::build_dt(u32 bdinfo_addr) {
    size_t size = 0;
    const unsigned char* blob = card_dtb(variant, &size);
    std::vector<u8> buf(size + 0x4000 + cfg.bootargs.size());
    check_fdt(fdt_open_into(blob, buf.data(), int(buf.size())), "open");
    void* fdt = buf.data();

    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
    check_fdt(chosen, "/chosen");
    check_fdt(fdt_setprop_string(fdt, chosen, "bootargs", cfg.bootargs.c_str()), "bootargs");
    if (cfg.bdinfo_property) {
        // Only the last cell names the record; the others carry junk a
        // careless reader would trip over.
        unsigned cells = std::max(1u, cfg.bdinfo_cells);
        std::vector<u8> v(4 * cells);
        for (unsigned i = 0; i + 1 < cells; i++) be32_store(&v[4 * i], 0xFFFFFFF0u - i);
        be32_store(&v[4 * (cells - 1)], bdinfo_addr);
        check_fdt(fdt_setprop(fdt, chosen, "linux,bdinfo", v.data(), int(v.size())), "linux,bdinfo");
    }

    // The boot monitor's CPU fix-up: the cores' time-base rate.
    for (int cpu = fdt_node_offset_by_prop_value(fdt, -1, "device_type", "cpu", 4); cpu >= 0;
         cpu = fdt_node_offset_by_prop_value(fdt, cpu, "device_type", "cpu", 4))
        check_fdt(fdt_setprop_u32(fdt, cpu, "timebase-frequency", u32(booke_hw::tb_hz)), "timebase-frequency");

    int mem = fdt_path_offset(fdt, "/memory");
    if (mem < 0) mem = fdt_add_subnode(fdt, 0, "memory");
    check_fdt(mem, "/memory");
    u8 reg[16];
    be64_store(reg, 0);
    be64_store(reg + 8, cfg.ram_size);
    check_fdt(fdt_setprop_string(fdt, mem, "device_type", "memory"), "memory type");
    check_fdt(fdt_setprop(fdt, mem, "reg", reg, sizeof(reg)), "memory reg");
    // Room for the pairs: two 16-byte entries, written over after packing.
    if (cfg.legacy_rsvmap)
        for (int i = 0; i < 2; i++) check_fdt(fdt_add_mem_rsv(fdt, 0x100000000ull, 1), "reservation map");
    check_fdt(fdt_pack(fdt), "pack");
    buf.resize(fdt_totalsize(fdt));
    if (cfg.legacy_rsvmap) {
        u8* map = buf.data() + fdt_off_mem_rsvmap(buf.data());
        const u32 words[] = {legacy_rsv_base, legacy_rsv_size, 0, 0};
        for (size_t i = 0; i < std::size(words); i++) be32_store(map + 4 * i, words[i]);
    }
    return buf;
}

Card::Card(BoardVariant v, BootMonitorConfig cfg) : impl_(std::make_unique<Impl>()) {
    impl_->variant = v;
    impl_->cfg = std::move(cfg);
}

Card::~Card() {
    kernel_reset();
    impl_->unmap_models();
    machine_clear_stop();
}

BoardVariant Card::variant() const { return impl_->variant; }
BootMonitorConfig& Card::config() { return impl_->cfg; }
phys_addr_t Card::dt_phys() const { return impl_->dt; }
phys_addr_t Card::bdinfo_phys() const { return impl_->bdinfo; }

bool Card::boot() {
    Impl& m = *impl_;
    const BootMonitorConfig& cfg = m.cfg;
    machine_clear_stop();
    phys_set_ram_size(cfg.ram_size);
    lmb_reset();
    vclock_reset();
    set_svr(kT1040Svr);
    m.unmap_models();
    m.map_models();
    m.next = kMonitorArea;
    try {
        // The areas the record names.
        std::string bver = cfg.version_string;
        u32 bver_addr = u32(m.place(bver.c_str(), bver.size() + 1));
        std::vector<u8> env;
        for (const std::string& e : cfg.env) {
            env.insert(env.end(), e.begin(), e.end());
            env.push_back(0);
        }
        env.push_back(0);
        u32 env_addr = u32(m.place(env.data(), env.size()));
        std::string log = console_log_text();
        u32 log_addr = cfg.console_log ? u32(m.place(log.data(), log.size())) : 0;
        std::vector<u8> post = post_results_bytes();
        u32 post_addr = cfg.post_results ? u32(m.place(post.data(), post.size())) : 0;
        std::vector<u8> spin = spin_table_bytes(cfg.num_cpus);
        u32 spin_addr = u32(m.place(spin.data(), spin.size()));

        u8 r[rec::size] = {};
        be32_store(r + rec::magic, rec::magic_word);
        be16_store(r + rec::version, cfg.bi_version);
        be32_store(r + rec::isord_start, cfg.isord_start);
        be32_store(r + rec::isord_end, cfg.isord_end);
        be32_store(r + rec::bver_addr, bver_addr);
        be32_store(r + rec::env_addr, env_addr);
        be32_store(r + rec::env_len, cfg.env_len_override ? cfg.env_len_override : u32(env.size()));
        be32_store(r + rec::console_log_addr, log_addr);
        be32_store(r + rec::post_results_addr, post_addr);
        be32_store(r + rec::spin_table_addr, spin_addr);
        be32_store(r + rec::num_cpus, cfg.num_cpus);
        for (const auto& [off, val] : cfg.record_words)
            if (off + 4 <= rec::size) be32_store(r + off, val);
        m.bdinfo = m.place(r, sizeof(r));

        u32 named = cfg.bdinfo_phys_override ? cfg.bdinfo_phys_override : u32(m.bdinfo);
        std::vector<u8> dt = m.build_dt(named);
        m.dt = m.place(dt.data(), dt.size());
        start_kernel(m.dt);
        // The switch chips' interrupt outputs are wired from power-on: give
        // each its line now, not when a driver first asks for it.
        for (auto& sw : m.switches) sw->irq();
    } catch (const MachineStop&) {
        return false;
    }
    return machine_stopped() == nullptr;
}

void* Card::find_model(const std::string& name) {
    if (name == "ccsr") return impl_->ccsr.get();
    if (name == "cpld") return impl_->cpld.get();
    if (name == "flash") return impl_->flash.get();
    if (name == "cpus") return impl_->cpus.get();
    if (name == "coretimers") return impl_->coretimers.get();
    if (name == "switch0") return impl_->switches[0].get();
    if (name == "switch1") return impl_->switches[1].get();
    if (name == "uart0") return impl_->uarts[0].get();
    if (name == "uart1") return impl_->uarts[1].get();
    if (name == "framer") return impl_->spi.framer.get();
    if (name == "espi") return impl_->spi.espi.get();
    if (name == "gpio") return impl_->gpio.get();
    for (int b = 0; b < 4; b++)
        if (name == "i2c" + std::to_string(b)) return impl_->i2c[b].get();
    return nullptr;
}
