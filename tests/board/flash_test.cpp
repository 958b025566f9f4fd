// The boot flash: its partitions in /proc/mtd and through /dev/mtdN.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/flash.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/mtd.h"
#include "kern/task.h"

namespace {

// Compares several views of the same boot flash on a booted card: the device files through system
// calls, the mtd_* calls, and the flash model's own contents and access log. A partition offset
// becomes a device address by adding the partition's base, 0x03E00000 for mtd5 and 0x03DE0000 for
// mtd4. read_at opens and closes its own descriptor as the fixture's user, so it depends on
// nothing but an earlier boot().
class BootFlash : public CardFixture {
protected:
    // Reads count bytes at off of a device file through the system calls.
    std::string read_at(const std::string& path, loff_t off, size_t count) {
        UserScope as(user());
        int fd = sys_open(path, O_RDONLY_K);
        // gtest's ASSERT macros need a function returning void, so a failed open is recorded here
        // and left by the explicit return; the empty result then fails the caller's comparison
        // too.
        EXPECT_GE(fd, 3) << path;
        if (fd < 0) return {};
        EXPECT_EQ(sys_lseek(fd, off, 0), off);
        uaddr_t buf = uspace_alloc(user(), count);
        long n = sys_read(fd, buf, count);
        // A negative n is an error code and would turn into a huge size_t, so errors and end of
        // file both give an empty string.
        std::string s(n > 0 ? size_t(n) : 0, '\0');
        if (n > 0) uspace_peek(user(), buf, s.data(), s.size());
        sys_close(fd);
        return s;
    }
};

TEST_F(BootFlash, ProcMtdListsThePartitions) {
    ASSERT_TRUE(boot());
    EXPECT_EQ(read_file("/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00200000 00020000 \"Reserved\"\n"
              "mtd1: 02ba0000 00020000 \"Space Available\"\n"
              "mtd2: 00020000 00020000 \"NVRAM Backup\"\n"
              "mtd3: 00200000 00020000 \"Upgrade Boot Rom\"\n"
              "mtd4: 00020000 00020000 \"NVRAM\"\n"
              "mtd5: 00200000 00020000 \"Running Boot Rom\"\n");
    for (int i = 0; i < 6; i++) EXPECT_TRUE(vfs_exists("/dev/mtd" + std::to_string(i))) << i;
}

TEST_F(BootFlash, RunningBootRomReadsButRefusesWrites) {
    ASSERT_TRUE(boot());
    const char image[] = "BOOTROM-IMAGE-v3";
    // sizeof counts the closing NUL, so 17 bytes are stored and compared.
    flash()->load(0x03E00000 + 0x1000, image, sizeof(image));
    EXPECT_EQ(read_at("/dev/mtd5", 0x1000, sizeof(image)), std::string(image, sizeof(image)));
    // The end of the partition is the end of the device.
    EXPECT_EQ(read_at("/dev/mtd5", 0x1FFFF0, 64), std::string(16, '\xFF'));

    mtd_info* mtd = mtd_by_index(5);
    ASSERT_NE(mtd, nullptr);
    EXPECT_EQ(mtd->flags & MTD_WRITEABLE, 0u);
    size_t retlen = 99;
    const u8 junk[4] = {0, 0, 0, 0};
    flash()->clear_log();
    EXPECT_EQ(mtd_write(mtd, 0x1000, sizeof(junk), &retlen, junk), -EROFS);
    EXPECT_EQ(retlen, 0u);
    erase_info ei;
    ei.addr = 0;
    ei.len = 0x20000;
    EXPECT_EQ(mtd_erase(mtd, &ei), -EROFS);
    // The log was cleared after the reads above, so both calls were refused before touching the
    // chip.
    EXPECT_TRUE(flash()->log().empty());

    UserScope as(user());
    EXPECT_EQ(sys_open("/dev/mtd5", O_RDWR_K), -EACCES);
    EXPECT_EQ(flash()->contents(0x03E01000, sizeof(image)), std::vector<u8>(image, image + sizeof(image)));
}

TEST_F(BootFlash, WritablePartitionProgramsAndErases) {
    ASSERT_TRUE(boot());
    const std::string data = "NVRAM:hostname=rp0";
    {
        UserScope as(user());
        int fd = sys_open("/dev/mtd4", O_RDWR_K);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(sys_lseek(fd, 0x101, 0), 0x101);   // odd offset: half a bus word
        uaddr_t buf = uspace_alloc(user(), data.size());
        uspace_poke(user(), buf, data.data(), data.size());
        EXPECT_EQ(sys_write(fd, buf, data.size()), long(data.size()));
        // Whence 2 seeks from the end, which yields the partition size and leaves no room for even
        // one byte.
        EXPECT_EQ(sys_lseek(fd, 0, 2), 0x20000);
        EXPECT_EQ(sys_write(fd, buf, 1), -ENOSPC);
        sys_close(fd);
    }
    EXPECT_EQ(flash()->contents(0x03DE0101, data.size()), std::vector<u8>(data.begin(), data.end()));
    // The other half of the bus word written at 0x101 must stay erased.
    EXPECT_EQ(flash()->contents(0x03DE0100, 1)[0], 0xFF);
    EXPECT_EQ(read_at("/dev/mtd4", 0x101, data.size()), data);

    erase_info ei;
    ei.addr = 0;
    ei.len = 0x20000;
    EXPECT_EQ(mtd_erase(mtd_by_index(4), &ei), 0);
    EXPECT_EQ(ei.state, MTD_ERASE_DONE);
    EXPECT_EQ(flash()->contents(0x03DE0101, data.size()), std::vector<u8>(data.size(), 0xFF));
    EXPECT_EQ(flash()->erases(), 1u);
    // Neighbouring partitions are untouched by an erase.
    ei.addr = 0x10000;
    // len is still 0x20000, so this request starts inside the only erase block and would end at
    // 0x30000, past the partition.
    EXPECT_EQ(mtd_erase(mtd_by_index(4), &ei), -EINVAL);
}

}  // namespace
