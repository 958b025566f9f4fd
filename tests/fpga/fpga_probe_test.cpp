// boardctl's I/O FPGA PCI unit: probe, remove, board detection, sysfs
// files and the failure paths of start and probe.
#include "fpga_env.h"
#include "board/pyxl3.h"
#include "kern/printk.h"

TEST_F(FpgaEnv, FpgaProbeCreatesBothDevices) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    EXPECT_TRUE(vfs_exists("/dev/cpldpcie"));
    EXPECT_TRUE(vfs_exists("/dev/pellow"));
    EXPECT_TRUE(log_contains("FPGA_PCIE: fpga_pcie_probe exit"));
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
    EXPECT_FALSE(vfs_exists("/dev/pellow"));
}
