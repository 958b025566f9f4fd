// The SoC's I2C controller driver: one numbered adapter per "fsl-i2c"
// node of the SoC (bus number = cell-index), raw transfers driven by
// polling the controller's interrupt flag.  Every wait is bounded, so a
// missing device, a lost arbitration or a bus held low ends in an error.
#include <cstdio>
#include <new>
#include "kern/errno.h"
#include "kern/i2c.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/time.h"

namespace {
namespace mpc {
constexpr u32 cr = 0x08, sr = 0x0C, dr = 0x10;
constexpr u8 cr_men = 0x80, cr_msta = 0x20, cr_mtx = 0x10, cr_txak = 0x08, cr_rsta = 0x04;
constexpr u8 sr_mbb = 0x20, sr_mal = 0x10, sr_mif = 0x02, sr_rxak = 0x01;
constexpr int polls = 1000;   // 1 µs apart: a byte at 100 kHz takes about 90 µs
constexpr int max_buses = 4;
constexpr u32 block_size = 0x100;
}  // namespace mpc

struct MpcI2c {
    i2c_adapter adap;
    u8 __iomem* base = nullptr;
};
// What a boot changes, at its boot values.  The adapters carry their own
// locks and cannot be assigned, so the reset builds a fresh state in place.
struct fsl_i2c_state {
    MpcI2c buses[mpc::max_buses];
};
fsl_i2c_state st;

u8 rd(MpcI2c* b, u32 r) { return in_8(b->base + r); }
void wr(MpcI2c* b, u32 r, u8 v) { out_8(b->base + r, v); }

int wait_idle(MpcI2c* b) {
    for (int i = 0; i < mpc::polls; i++) {
        if (!(rd(b, mpc::sr) & mpc::sr_mbb)) return 0;
        udelay(1);
    }
    return -ETIMEDOUT;
}

// Waits for the byte to complete; writing checks the slave's acknowledge.
int wait_byte(MpcI2c* b, bool writing) {
    u8 s = rd(b, mpc::sr);
    for (int i = 0; !(s & mpc::sr_mif); i++) {
        if (i == mpc::polls) return -ETIMEDOUT;
        udelay(1);
        s = rd(b, mpc::sr);
    }
    wr(b, mpc::sr, 0);
    if (s & mpc::sr_mal) return -EAGAIN;
    if (writing && (s & mpc::sr_rxak)) return -ENXIO;
    return 0;
}

int start_addr(MpcI2c* b, const i2c_msg& m, bool repeated) {
    if (!repeated) {
        int rc = wait_idle(b);
        if (rc) return rc;
        wr(b, mpc::cr, mpc::cr_men | mpc::cr_msta | mpc::cr_mtx);
        // Another master won the START.
        if (rd(b, mpc::sr) & mpc::sr_mal) {
            wr(b, mpc::sr, 0);
            return -EAGAIN;
        }
    } else {
        wr(b, mpc::cr, mpc::cr_men | mpc::cr_msta | mpc::cr_mtx | mpc::cr_rsta);
    }
    wr(b, mpc::dr, u8(m.addr << 1 | ((m.flags & I2C_M_RD) ? 1 : 0)));
    return wait_byte(b, true);
}

int write_msg(MpcI2c* b, const i2c_msg& m) {
    for (unsigned i = 0; i < m.len; i++) {
        wr(b, mpc::dr, m.buf[i]);
        int rc = wait_byte(b, true);
        if (rc) return rc;
    }
    return 0;
}

// The first data-register read only starts the first byte.  The last
// byte goes unacknowledged, and the STOP (or, inside a combined transfer,
// the switch to transmit) comes before it is taken, so that no further
// byte is clocked in.
int read_msg(MpcI2c* b, const i2c_msg& m, bool last) {
    if (!m.len) return 0;
    wr(b, mpc::cr, mpc::cr_men | mpc::cr_msta | (m.len == 1 ? mpc::cr_txak : 0));
    (void)rd(b, mpc::dr);
    for (unsigned i = 0; i < m.len; i++) {
        int rc = wait_byte(b, false);
        if (rc) return rc;
        if (i + 2 == m.len) wr(b, mpc::cr, mpc::cr_men | mpc::cr_msta | mpc::cr_txak);
        if (i + 1 == m.len) wr(b, mpc::cr, last ? mpc::cr_men : (mpc::cr_men | mpc::cr_msta | mpc::cr_mtx));
        m.buf[i] = rd(b, mpc::dr);
    }
    return 0;
}

int mpc_xfer(i2c_adapter* adap, i2c_msg* msgs, int num) {
    MpcI2c* b = static_cast<MpcI2c*>(i2c_get_adapdata(adap));
    int rc = 0;
    for (int i = 0; i < num && !rc; i++) {
        rc = start_addr(b, msgs[i], i > 0);
        if (!rc) rc = (msgs[i].flags & I2C_M_RD) ? read_msg(b, msgs[i], i + 1 == num) : write_msg(b, msgs[i]);
    }
    // STOP, and on a failure let the bus go.
    wr(b, mpc::cr, mpc::cr_men);
    return rc ? rc : num;
}

u32 mpc_functionality(i2c_adapter*) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }

const i2c_algorithm mpc_algo = {mpc_xfer, nullptr, mpc_functionality};

int fsl_i2c_init() {
    device_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc) return -ENODEV;
    int len = 0;
    const u8* ranges = static_cast<const u8*>(of_get_property(soc, "ranges", &len));
    phys_addr_t ccsr = ranges && len >= 12 ? (phys_addr_t(be32_load(ranges + 4)) << 32 | be32_load(ranges + 8)) : 0;
    of_node_put(soc);
    for (device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl-i2c"); np;
         np = of_find_compatible_node(np, nullptr, "fsl-i2c")) {
        const void* idx = of_get_property(np, "cell-index", &len);
        const void* reg = of_get_property(np, "reg", &len);
        if (!idx || !reg) continue;
        u32 nr = be32_load(idx);
        if (nr >= u32(mpc::max_buses)) continue;
        MpcI2c& b = st.buses[nr];
        b.base = static_cast<u8 __iomem*>(ioremap(ccsr + be32_load(reg), mpc::block_size));
        if (!b.base) {
            printk(KERN_ERR "i2c-mpc: cannot map controller %u\n", nr);
            continue;
        }
        b.adap.algo = &mpc_algo;
        b.adap.nr = int(nr);
        b.adap.retries = 0;
        snprintf(b.adap.name, sizeof(b.adap.name), "MPC adapter");
        i2c_set_adapdata(&b.adap, &b);
        if (int rc = i2c_add_numbered_adapter(&b.adap)) {
            printk(KERN_ERR "i2c-mpc: failed to add adapter %u (%d)\n", nr, rc);
            iounmap(b.base);
            b.base = nullptr;
        }
    }
    return 0;
}
// Before the muxes' driver, which binds to these buses.
device_initcall_seq(fsl_i2c_init, 10);

void fsl_i2c_reset() {
    st.~fsl_i2c_state();
    new (&st) fsl_i2c_state();
}
kernel_reset_hook(fsl_i2c_reset);
}  // namespace
