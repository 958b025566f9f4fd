// The board's I2C devices, declared before the adapters exist: a PCA954x
// mux at 0x77 on each SoC bus (buses 2 and 3 only on the spire card) and
// the DS1307 clock on the first channel of the first mux (virtual bus 10).
#include "board/marlo.h"
#include "kern/i2c.h"
#include "kern/init.h"
#include "kern/io.h"

namespace {
constexpr unsigned short mux_addr = 0x77;
constexpr unsigned short rtc_addr = 0x68;
constexpr int rtc_bus = 10;

// Both board-variant bits clear: the spire card.
bool spire_bits() {
    if (!gccsr_gpio) return pyxl3_is_spire_pyxl() == 1;
    u32 d = in_be32(gccsr_gpio + pyxl3_gpio::data);
    return !(d & pyxl3_gpio::variant_bit0) && !(d & pyxl3_gpio::variant_bit1);
}
}  // namespace

int marlo_setup_i2c() {
    const i2c_board_info mux = i2c_board_info_of("pca954x", mux_addr);
    const i2c_board_info rtc = i2c_board_info_of("ds1307", rtc_addr);
    i2c_register_board_info(0, &mux, 1);
    i2c_register_board_info(1, &mux, 1);
    if (spire_bits()) {
        i2c_register_board_info(2, &mux, 1);
        i2c_register_board_info(3, &mux, 1);
    }
    i2c_register_board_info(rtc_bus, &rtc, 1);
    return 0;
}
// Before the boot flash set-up (seq 20) in the arch level.
arch_initcall_seq(marlo_setup_i2c, 10);
