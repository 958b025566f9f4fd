// The SoC's eSPI controller: one SPI bus whose devices the board's device
// tree declares as children of the controller node.  Each message goes out
// as one frame, the chip select held from its first byte to its last.
#include <cstring>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/spi.h"

namespace {
constexpr const char* espi_compatible = "fsl,mpc8536-espi";
constexpr u16 espi_default_chipselects = 4;

// The one controller instance. It has static storage, and the SPI core keeps a pointer to it once
// registered.
spi_master espi_master;

// Device tree cells are big-endian whatever the CPU: bytes 00 98 96 80 give 10000000. Reads four
// bytes, so callers check the property's length first.
u32 be32_cell(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}

int fsl_espi_transfer_one(spi_master* master, spi_message* m) {
    SpiWire* wire = spi_wire_of(master->bus_num);
    // The transfers are joined into one buffer, with zeros sent where a transfer has no tx_buf. A
    // one-byte command followed by a two-byte read makes a three-byte frame.
    std::vector<u8> mosi;
    for (spi_transfer* t : m->transfers) {
        const u8* tx = static_cast<const u8*>(t->tx_buf);
        for (unsigned i = 0; i < t->len; i++) mosi.push_back(tx ? tx[i] : 0);
    }
    // Nothing on the pins: the controller's done event never comes.
    if (!wire) return m->status = -ETIMEDOUT;
    std::vector<u8> miso(mosi.size(), 0xFF);
    int rc = wire->spi_frame(m->spi->chip_select, m->spi->max_speed_hz, m->spi->mode, mosi, &miso);
    if (rc) return m->status = rc;
    // The wire may hand back a buffer of another length; this keeps the copies below within
    // bounds.
    miso.resize(mosi.size(), 0xFF);
    size_t at = 0;
    for (spi_transfer* t : m->transfers) {
        if (t->rx_buf) std::memcpy(t->rx_buf, miso.data() + at, t->len);
        // Advances for transfers without an rx_buf too, as their bytes also took time on the wire:
        // in the three-byte frame the read takes bytes 1 and 2.
        at += t->len;
    }
    m->actual_length = unsigned(mosi.size());
    return m->status = 0;
}

// The modalias of a node: its first compatible string without the maker's
// prefix ("Dallas,framerctl" -> "framerctl").
std::string of_modalias(const device_node* np) {
    int len = 0;
    const char* compat = static_cast<const char*>(of_get_property(np, "compatible", &len));
    if (!compat || len <= 0) return "";
    // The property may hold several strings, each ended by a NUL. strnlen stops at the first NUL,
    // or at the property's end if there is none.
    std::string c(compat, strnlen(compat, size_t(len)));
    size_t comma = c.find(',');
    return comma == std::string::npos ? c : c.substr(comma + 1);
}

void of_register_spi_devices(spi_master* master, const device_node* np) {
    for (device_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        spi_board_info info;
        info.bus_num = u16(master->bus_num);
        info.modalias = of_modalias(child);
        int len = 0;
        const void* reg = of_get_property(child, "reg", &len);
        // A malformed child is reported and skipped; its siblings are still added.
        if (info.modalias.empty() || !reg || len < 4) {
            printk(KERN_ERR "%s has no valid 'reg' or 'compatible' property\n", child->full_name.c_str());
            continue;
        }
        info.chip_select = u16(be32_cell(reg));
        // Without a usable frequency the default in spi_board_info stands.
        if (const void* f = of_get_property(child, "spi-max-frequency", &len); f && len >= 4)
            info.max_speed_hz = be32_cell(f);
        // These properties are flags: being present sets the mode bit, and the value is not read.
        if (of_get_property(child, "spi-cpha", nullptr)) info.mode |= SPI_CPHA;
        if (of_get_property(child, "spi-cpol", nullptr)) info.mode |= SPI_CPOL;
        if (of_get_property(child, "spi-cs-high", nullptr)) info.mode |= SPI_CS_HIGH;
        if (!spi_new_device(master, &info))
            printk(KERN_ERR "%s: cannot add the SPI device\n", child->full_name.c_str());
    }
}

int fsl_espi_init() {
    device_node* np = of_find_compatible_node(nullptr, nullptr, espi_compatible);
    if (!np) return -ENODEV;
    // Starts from a fresh object, so no setting from an earlier run of this init is carried over.
    espi_master = spi_master{};
    espi_master.bus_num = 0;
    espi_master.num_chipselect = espi_default_chipselects;
    int len = 0;
    if (const void* n = of_get_property(np, "fsl,espi-num-chipselects", &len); n && len >= 4)
        espi_master.num_chipselect = u16(be32_cell(n));
    espi_master.transfer_one = fsl_espi_transfer_one;
    // The chip select count and transfer_one are set before this call, since registering may
    // already create board devices whose probes send messages. The children come after it, because
    // they need a registered parent.
    int rc = spi_register_master(&espi_master);
    if (rc) {
        printk(KERN_ERR "fsl_espi: cannot register the controller: %d\n", rc);
    } else {
        of_register_spi_devices(&espi_master, np);
    }
    // Drops the reference from the lookup, on success and failure alike.
    of_node_put(np);
    return rc;
}
}  // namespace

device_initcall(fsl_espi_init);
