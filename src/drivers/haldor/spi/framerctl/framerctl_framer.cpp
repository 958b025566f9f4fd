// framerctl's chip programming: the default sequences and the line, SSM
// and alarm operations, as register writes and read-modify-writes.  Every
// call runs under the device layer's semaphore.
#include "kern/errno.h"
#include "framerctl.h"

namespace framerctl_framer_unit { int zenq_drv_log_level = 0; }
// The trace level this file follows.
static constexpr int& log_level = framerctl_framer_unit::zenq_drv_log_level;

using namespace framer_reg;

// A failed write is logged and goes no further, since nothing is returned. A 0 from the operations
// below therefore means the code was accepted, not that each register write reached the chip.
void framerctl_wr(u8 address, u8 value) {
    int err = framerctl_write_reg(framerctl_data.spidata, address, value);
    if (err) FRAMERCTL_ERR(log_level, "offset write = %2x, data = %2x, err = %d\n", address, value, err);
}

// Callers get only the data byte: a failed read is logged and comes back as 0, the same as a
// register that holds 0.
u8 framerctl_rd(u8 address) {
    u8 data = 0;
    int err = framerctl_read_reg(framerctl_data.spidata, address, &data);
    if (err) {
        FRAMERCTL_ERR(log_level, "offset read = %2x, data = %2x, err = %d\n", address, data, err);
        return 0;
    }
    return data;
}

namespace {
// The read and the write are two separate SPI frames, and the transport's lock covers one frame at
// a time. Only the device layer's semaphore keeps another change to the same register from falling
// between them.
void set_bits(u8 reg, u8 bits) { framerctl_wr(reg, framerctl_rd(reg) | bits); }
// The cast matters because ~ widens to int: for bits = 0x40 it cuts the result back to 0xBF, which
// clears bit 6 and keeps the other seven.
void clear_bits(u8 reg, u8 bits) { framerctl_wr(reg, framerctl_rd(reg) & u8(~bits)); }

// One step of a load sequence. A register may appear more than once, so entry order counts: in the
// T1 table 0x31 takes 0xBF, then 0x40, and ends at 0x18.
struct RegWrite { u8 reg; u8 value; };

// The reset register goes low then high before anything else is loaded.
constexpr RegWrite t1_defaults[] = {
    {0x00, 0x00}, {0x00, 0x01}, {0x31, 0xBF}, {0x31, 0x40}, {0x09, 0x04}, {0x0A, 0x00},
    {0x01, 0x02}, {0x03, 0x00}, {0x03, 0x3D}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00},
    {0x07, 0x02}, {0x15, 0x00}, {0x17, 0x00}, {0x19, 0x00}, {0x1B, 0x00}, {0x1F, 0x16},
    {0x20, 0x00}, {0x30, 0x1A}, {0x31, 0x18}, {0x33, 0x12}, {0x51, 0x1C},
};
constexpr RegWrite e1_defaults[] = {
    {0x00, 0x00}, {0x00, 0x01}, {0x30, 0x1A}, {0x31, 0xBF}, {0x31, 0x40}, {0x09, 0x4C},
    {0x0A, 0x00}, {0x01, 0x02}, {0x1D, 0x04}, {0x1E, 0x10}, {0x43, 0x2C}, {0x4A, 0xDF},
    {0x15, 0x00}, {0x17, 0x00}, {0x19, 0x00}, {0x1B, 0x00}, {0x40, 0x1B}, {0x41, 0x40},
    {0x20, 0x00}, {0x31, 0x10}, {0x33, 0x1B},
};

// T1 register bits of framing and line code.
constexpr u8 t1_ctl4 = 0x04, t1_ctl6 = 0x06, t1_ctl7 = 0x07;
constexpr u8 t1_ctl4_b8zs = 0x20, t1_ctl6_esf = 0x40, t1_ctl6_b8zs = 0x80, t1_ctl7_ami = 0x02;
constexpr u8 t1_ssm_ctl_fr = 0x01;
// E1 register bits of framing and line code.
constexpr u8 e1_imr4 = 0x1D, e1_imr4_hdb3 = 0x20;
constexpr u8 e1_ctl_hdb3 = 0x02, e1_ctl_crc = 0x08, e1_ctl_cas = 0x10;
constexpr u8 e1_tx_ctl = 0x40, e1_tx_ctl2 = 0x41, e1_tx_ctl2_si = 0x80;
constexpr u8 e1_ssm_ctl_sa = 0xC0;   // bits 7-6

// An unlisted code returns -EINVAL before any register is touched. Both framings also reload the
// outgoing SSM register, so a value set earlier through framerctl_ssm_write has to be written
// again after a framing change.
int framerctl_t1_framing(int code) {
    switch (code) {
    case 2:
        framerctl_wr(line_mode, 0x11);
        clear_bits(t1_ctl6, t1_ctl6_esf);
        framerctl_wr(t1_ssm_tx, 0x7E);
        return 0;
    case 3:
        framerctl_wr(line_mode, 0x00);
        set_bits(t1_ctl6, t1_ctl6_esf);
        clear_bits(t1_ssm_ctl, t1_ssm_ctl_fr);
        framerctl_wr(t1_ssm_tx, 0x1C);
        return 0;
    default:
        return -EINVAL;
    }
}

// In codes 4 to 7 the CRC bit and the two Sa bits move in opposition: 5 and 7 turn CRC on and Sa
// off, 4 and 6 do the reverse. Codes 5 and 7 differ in the Si bit, which only 5 sets.
int framerctl_e1_framing(int code) {
    switch (code) {
    case 1:
        framerctl_wr(line_mode, 0x88);
        // This and the next write replace whole registers. 0x20 and 0x82 both include the HDB3
        // bits, so code 1 also selects that line code, whatever framerctl_e1_coding chose before.
        framerctl_wr(e1_imr4, 0x20);
        framerctl_wr(e1_ctl, 0x82);
        return 0;
    case 4:
        framerctl_wr(line_mode, 0x44);
        set_bits(e1_ctl, e1_ctl_cas);
        framerctl_wr(e1_tx_ctl, 0x1B);
        clear_bits(e1_tx_ctl2, e1_tx_ctl2_si);
        clear_bits(e1_ctl, e1_ctl_crc);
        set_bits(e1_ssm_ctl, e1_ssm_ctl_sa);
        return 0;
    case 5:
        framerctl_wr(line_mode, 0x66);
        set_bits(e1_ctl, e1_ctl_crc);
        clear_bits(e1_ssm_ctl, e1_ssm_ctl_sa);
        set_bits(e1_tx_ctl2, e1_tx_ctl2_si);
        return 0;
    case 6:
        framerctl_wr(line_mode, 0x55);
        clear_bits(e1_ctl, e1_ctl_crc);
        set_bits(e1_ssm_ctl, e1_ssm_ctl_sa);
        clear_bits(e1_tx_ctl2, e1_tx_ctl2_si);
        return 0;
    case 7:
        framerctl_wr(line_mode, 0x77);
        set_bits(e1_ctl, e1_ctl_crc);
        clear_bits(e1_ssm_ctl, e1_ssm_ctl_sa);
        clear_bits(e1_tx_ctl2, e1_tx_ctl2_si);
        return 0;
    default:
        return -EINVAL;
    }
}

// B8ZS needs all three registers to agree: its two enable bits go on and the AMI bit goes off, and
// code 5 reverses each of them.
int framerctl_t1_coding(int code) {
    switch (code) {
    case 2:
        set_bits(t1_ctl4, t1_ctl4_b8zs);
        set_bits(t1_ctl6, t1_ctl6_b8zs);
        clear_bits(t1_ctl7, t1_ctl7_ami);
        return 0;
    case 5:
        clear_bits(t1_ctl4, t1_ctl4_b8zs);
        clear_bits(t1_ctl6, t1_ctl6_b8zs);
        set_bits(t1_ctl7, t1_ctl7_ami);
        return 0;
    default:
        return -EINVAL;
    }
}

int framerctl_e1_coding(int code) {
    switch (code) {
    case 3:
        set_bits(e1_imr4, e1_imr4_hdb3);
        set_bits(e1_ctl, e1_ctl_hdb3);
        return 0;
    case 5:
        clear_bits(e1_imr4, e1_imr4_hdb3);
        clear_bits(e1_ctl, e1_ctl_hdb3);
        return 0;
    default:
        return -EINVAL;
    }
}

void write_all(const RegWrite* w, size_t n) {
    for (size_t i = 0; i < n; i++) framerctl_wr(w[i].reg, w[i].value);
}

struct LboPattern { int code; u8 pattern; };
constexpr LboPattern lbo_patterns[] = {
    {1, 0x10}, {2, 0xB0}, {3, 0xD0}, {4, 0xF0}, {133, 0x00}, {266, 0x20}, {399, 0x40}, {533, 0x60}, {655, 0x80},
};
}  // namespace

int framerctl_mode() {
    u8 m = framerctl_rd(line_mode) & mode_mask;
    if (m <= 1) return FRAMERCTL_MODE_T1;
    if (m <= 3) return FRAMERCTL_MODE_J1;
    // 8 counts as E1 so that framing code 1, which loads 0x88, still leaves the E1 framing and
    // coding codes usable afterwards.
    if (m <= 8) return FRAMERCTL_MODE_E1;
    return FRAMERCTL_MODE_CC;
}

// Unlike framerctl_mode, 8 reads as the 2048 kHz clock mode here.
const char* framerctl_get_mode_str() {
    u8 m = framerctl_rd(line_mode) & mode_mask;
    if (m <= 1) return "T1";
    if (m <= 3) return "J1";
    if (m <= 7) return "E1";
    if (m == 8) return "2048";
    return "CC";
}

// The table has to go first, as it overwrites registers that the framing and coding steps then
// adjust. It leaves 0x07 at 0x02, the AMI bit, which coding 2 clears while setting B8ZS. The T1
// helpers are called directly because framerctl_framing would go by the mode the chip was in
// before.
int framerctl_t1_defaults() {
    write_all(t1_defaults, std::size(t1_defaults));
    framerctl_t1_framing(2);
    framerctl_t1_coding(2);
    return 0;
}

// Same order as for T1: coding 3 adds 0x20 to the 0x04 that the table put in 0x1D, giving 0x24.
int framerctl_e1_defaults() {
    write_all(e1_defaults, std::size(e1_defaults));
    framerctl_e1_framing(5);
    framerctl_e1_coding(3);
    return 0;
}

// The current mode decides which codes are valid, and no code leads out of it: the E1 codes store
// only E1 values in line_mode, the T1 codes only T1 values. Changing between the two takes the
// defaults calls.
int framerctl_framing(int code) {
    int mode = framerctl_mode();
    if (mode == FRAMERCTL_MODE_E1) {
        if (code == 1 || (code >= 4 && code <= 7)) return framerctl_e1_framing(code);
        return -EINVAL;
    }
    if (mode == FRAMERCTL_MODE_T1) {
        if (code >= 1 && code <= 3) return framerctl_t1_framing(code);
        return -EINVAL;
    }
    // J1 and CC accept code 1 alone, and nothing is written for it.
    return code == 1 ? 0 : -EINVAL;
}

int framerctl_coding(int code) {
    int mode = framerctl_mode();
    if (mode == FRAMERCTL_MODE_E1) return framerctl_e1_coding(code);
    if (mode == FRAMERCTL_MODE_T1) return framerctl_t1_coding(code);
    // In J1 and CC any code is accepted and the registers stay as they are.
    return 0;
}

int framerctl_bertpattern(int pattern) { return 0; }

// The pattern is ORed in: bits 7-4 are not cleared first, since bit 5 also
// carries the third impedance.
int framerctl_lbo(int code) {
    for (const LboPattern& p : lbo_patterns) {
        if (p.code != code) continue;
        // Choosing a pattern also switches the transmitter on. Code 133 has pattern 0x00, so tx_on
        // is the only bit it adds.
        set_bits(line_if, u8(tx_on | p.pattern));
        return 0;
    }
    return -EINVAL;
}

int framerctl_impedance_config(int code) {
    u8 v = framerctl_rd(line_if);
    switch (code) {
    case 1: framerctl_wr(impedance, 0x09); break;
    case 2: framerctl_wr(impedance, 0x12); break;
    case 3:
        framerctl_wr(impedance, 0x1B);
        v |= imp_bit;
        break;
    // An unlisted code reports success, with neither register written.
    default: return 0;
    }
    framerctl_wr(line_if, v);
    return 0;
}

void framerctl_tx_on_off(bool on) { on ? set_bits(line_if, tx_on) : clear_bits(line_if, tx_on); }

void framerctl_lloopback_on_off(bool on) { on ? set_bits(loopback, lloop) : clear_bits(loopback, lloop); }

void framerctl_ssm_tx_on_off(bool on) {
    if (framerctl_mode() == FRAMERCTL_MODE_E1) {
        // On E1 only switching off acts here; framerctl_ssm_write does the enabling, once there is
        // a value to send.
        if (!on) clear_bits(e1_ssm_ctl, e1_ssm_tx_en);
        return;
    }
    framerctl_wr(t1_ssm_ctl, on ? 0x01 : 0xFE);
}

void framerctl_ssm_rx_on_off(bool on) {
    if (framerctl_mode() != FRAMERCTL_MODE_T1) return;
    framerctl_wr(t1_ssm_ctl, on ? 0x10 : 0xEF);
}

void framerctl_ssm_write(u8 value) {
    if (framerctl_mode() == FRAMERCTL_MODE_E1) {
        // The value is loaded before the enable bit is set, so transmission does not start with
        // the previous message.
        framerctl_wr(e1_ssm_tx, value);
        set_bits(e1_ssm_ctl, e1_ssm_tx_en);
        return;
    }
    framerctl_wr(t1_ssm_tx, value);
}

// E1 keeps the low four bits and the other modes the low six, so a raw 0xC5 gives 0x05 either way.
// Outside E1 the read has a side effect: it ends by writing the receive-on value, even if receive
// was off before.
u8 framerctl_ssm_read() {
    if (framerctl_mode() == FRAMERCTL_MODE_E1) return framerctl_rd(e1_ssm_rx) & 0x0F;
    u8 v = framerctl_rd(t1_ssm_rx) & 0x3F;
    // Receive off and on again re-arms the capture of the next message.
    framerctl_wr(t1_ssm_ctl, 0xEF);
    framerctl_wr(t1_ssm_ctl, 0x10);
    return v;
}

// Each alarm bit is written (clearing its latch) and read back: a bit that
// stays set is an alarm still present.
u8 framerctl_get_alarms() {
    // One bit per write leaves the other latches alone until their turn. The result uses the
    // register's own bit positions: AIS and LOS together return 0x06.
    constexpr u8 order[] = {0x04, 0x01, 0x02, 0x08};   // AIS, LOF, LOS, YEL
    u8 result = 0;
    for (u8 b : order) {
        framerctl_wr(alarms, b);
        if (framerctl_rd(alarms) & b) result |= b;
    }
    return result;
}

int framerctl_2048_clk_mode_on_off(int value) {
    FRAMERCTL_INFO(log_level, "Inside framerctl_2048_clk_mode_on_off()\n");
    return 0;
}

int framerctl_e1_unframed(int value) {
    FRAMERCTL_INFO(log_level, "Inside framerctl_e1_unframed()\n");
    return 0;
}
