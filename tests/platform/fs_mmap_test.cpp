// mmap through a driver's remap_pfn_range: user pages that really alias
// card RAM or a model's registers; munmap and exit close the areas.
#include "fs_test_env.h"
#include "kern/chrdev.h"
#include "kern/mm.h"

namespace {

// A tiny register block: byte storage, so accesses of any width land.
class TestRegs : public MmioRegion {
public:
    u8 bytes[PAGE_SIZE] = {};
    int writes = 0;
    // Builds the value with the lowest offset as the most significant byte: 87 65 43 21 read with
    // size 4 gives 0x87654321. The range off to off + size must lie within the page.
    u64 mmio_read(u64 off, unsigned size) override {
        u64 v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | bytes[off + i];
        return v;
    }
    // Reverses mmio_read: for size 4 the first byte takes the value shifted right by 24, the last
    // by 0. The counter counts accesses, not bytes.
    void mmio_write(u64 off, unsigned size, u64 val) override {
        writes++;
        for (unsigned i = 0; i < size; i++) bytes[off + i] = u8(val >> (8 * (size - 1 - i)));
    }
    std::string mmio_name() const override { return "fs-test-regs"; }
};

constexpr phys_addr_t REGS_PA = 0xFE0000000ull;   // above 4 GiB: a 36-bit frame

// Tests set pfn, rc and map_outside before calling mmap and read the counters afterwards.
struct MapDriver {
    unsigned long pfn = 0;
    int rc = 0;
    int closes = 0, releases = 0;
    bool map_outside = false;
} drv;

void vm_close(vm_area_struct*) { drv.closes++; }
// The area keeps a pointer to this table after d_mmap has returned, so it must have static
// lifetime.
const vm_operations_struct test_vm_ops = [] {
    vm_operations_struct o;
    o.close = vm_close;
    return o;
}();

// A nonzero rc is returned before the area is touched. A failed remap returns after vm_ops is set,
// yet the close callback must still not run for that area.
int d_mmap(file*, vm_area_struct* vma) {
    if (drv.rc) return drv.rc;
    vma->vm_ops = &test_vm_ops;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    // Shifting the start by one page while keeping the full length makes the range end one page
    // beyond vm_end, which remap_pfn_range must refuse.
    uaddr_t at = drv.map_outside ? vma->vm_start + PAGE_SIZE : vma->vm_start;
    if (remap_pfn_range(vma, at, drv.pfn, vma->vm_end - vma->vm_start, vma->vm_page_prot)) return -EAGAIN;
    return 0;
}
int d_release(inode*, file*) { drv.releases++; return 0; }

class FsMmap : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        drv = MapDriver{};
        fops_.mmap = d_mmap;
        fops_.release = d_release;
        misc_.minor = 201;
        misc_.name = "fsmap";
        misc_.fops = &fops_;
        ASSERT_EQ(misc_register(&misc_), 0);
        // Taken after the registration, so that the device itself does not appear as a difference
        // while it is still registered.
        before_ = inventory_snapshot();
    }
    void TearDown() override {
        misc_deregister(&misc_);
        FsEnv::TearDown();
    }
    // Address 0 leaves the choice of place to the kernel. The result is either the address or a
    // negative error code, hence the signed type.
    long map(int fd, unsigned long len, unsigned prot = PROT_READ_K | PROT_WRITE_K) {
        return sys_mmap(0, len, prot, MAP_SHARED_K, fd, 0);
    }
    file_operations fops_;
    miscdevice misc_;
    Inventory before_;
};

TEST_F(FsMmap, RamBufferSharedWithTheKernel) {
    // Order 1 gives two contiguous pages, so one starting frame number describes the whole buffer.
    // It must be freed with the same order.
    page* p = alloc_pages(GFP_KERNEL, 1);
    ASSERT_NE(p, nullptr);
    drv.pfn = page_to_pfn(p);
    auto* k = static_cast<u8*>(page_address(p));
    std::memset(k, 0, 2 * PAGE_SIZE);
    int fd = sys_open("/dev/fsmap", O_RDWR_K);
    long ua = map(fd, 2 * PAGE_SIZE);
    ASSERT_GT(ua, 0);
    EXPECT_EQ(ua & long(~PAGE_MASK), 0);

    // The offset lies in the second page, which shows that the mapping goes on correctly past its
    // first frame.
    ASSERT_TRUE(uspace_poke(task_, uaddr_t(ua) + PAGE_SIZE + 10, "\xde\xad\xbe\xef", 4));
    EXPECT_EQ(std::memcmp(k + PAGE_SIZE + 10, "\xde\xad\xbe\xef", 4), 0);
    k[5] = 0x5A;
    EXPECT_EQ(upeek(uaddr_t(ua) + 5, 1), "\x5A");
    // Kernel copies reach the same frames.
    EXPECT_EQ(put_user_u32(0xCAFEF00Du, uaddr_t(ua) + 100), 0);
    EXPECT_EQ(be32_load(k + 100), 0xCAFEF00Du);

    // An open file and a live mapping must show up here; otherwise the empty differences expected
    // elsewhere would prove nothing.
    EXPECT_NE(inventory_diff(before_, inventory_snapshot()), "");
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(drv.releases, 0);   // the mapping keeps the file
    // Drops the last hold on the file, so the area's close and the driver's release both run now.
    EXPECT_EQ(sys_munmap(uaddr_t(ua), 2 * PAGE_SIZE), 0);
    EXPECT_EQ(drv.closes, 1);
    EXPECT_EQ(drv.releases, 1);
    char c;
    EXPECT_FALSE(uspace_peek(task_, uaddr_t(ua), &c, 1));
    __free_pages(p, 1);
}

TEST_F(FsMmap, RegistersReachedThroughTheMapping) {
    TestRegs regs;
    phys_map_mmio(REGS_PA, PAGE_SIZE, &regs);
    drv.pfn = static_cast<unsigned long>(REGS_PA >> PAGE_SHIFT);
    int fd = sys_open("/dev/fsmap", O_RDWR_K);
    long ua = map(fd, 100);   // rounded up to a page
    ASSERT_GT(ua, 0);
    ASSERT_TRUE(uspace_poke(task_, uaddr_t(ua) + 8, "\x01\x02\x03\x04", 4));
    // Only a lower bound, because the copy may reach the region as one access or as several.
    EXPECT_GT(regs.writes, 0);
    EXPECT_EQ(std::memcmp(regs.bytes + 8, "\x01\x02\x03\x04", 4), 0);
    // Fills the storage directly, without mmio_write, so the read below tests the mapped read path
    // alone.
    be32_store(regs.bytes + 0x20, 0x87654321u);
    u32 v = 0;
    EXPECT_EQ(get_user(v, uaddr_t(ua) + 0x20), 0);
    EXPECT_EQ(v, 0x87654321u);
    sys_close(fd);
    sys_munmap(uaddr_t(ua), PAGE_SIZE);
    // The region is a local object, so it must leave the physical map before the test returns.
    phys_unmap_mmio(REGS_PA);
}

TEST_F(FsMmap, ExitClosesWhatIsStillMapped) {
    page* p = alloc_pages(GFP_KERNEL, 0);
    drv.pfn = page_to_pfn(p);
    task_struct* t = uspace_create_task("mapper");
    {
        UserScope as(t);
        int fd = sys_open("/dev/fsmap", O_RDWR_K);
        ASSERT_GT(map(fd, PAGE_SIZE), 0);
        // Two areas share one open file, and neither is unmapped nor the file closed here. Ending
        // the task must close both areas but release the file once.
        ASSERT_GT(map(fd, PAGE_SIZE), 0);
    }
    uspace_destroy_task(t);
    EXPECT_EQ(drv.closes, 2);
    EXPECT_EQ(drv.releases, 1);
    __free_page(p);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsMmap, RefusedMappingsLeaveNothing) {
    page* p = alloc_pages(GFP_KERNEL, 0);
    drv.pfn = page_to_pfn(p);
    int fd = sys_open("/dev/fsmap", O_RDWR_K);
    int ro = sys_open("/dev/fsmap", O_RDONLY_K);

    drv.rc = -ENODEV;
    EXPECT_EQ(map(fd, PAGE_SIZE), -ENODEV);
    drv.rc = 0;
    drv.map_outside = true;   // a page past the area's end
    EXPECT_EQ(map(fd, PAGE_SIZE), -EAGAIN);
    drv.map_outside = false;
    fault_inject("remap_pfn_range", 1);
    EXPECT_EQ(map(fd, PAGE_SIZE), -EAGAIN);
    // map asks for write access by default, which a shared mapping of a read-only descriptor may
    // not have.
    EXPECT_EQ(map(ro, PAGE_SIZE), -EACCES);
    EXPECT_EQ(map(fd, 0), -EINVAL);
    EXPECT_EQ(map(42, PAGE_SIZE), -EBADF);
    // An area whose mmap failed was never established, so its close callback is not called.
    EXPECT_EQ(drv.closes, 0);

    // The refusals left the address range free.
    long first = map(fd, PAGE_SIZE);
    long second = map(fd, PAGE_SIZE);
    EXPECT_EQ(second, first + long(PAGE_SIZE));
    EXPECT_EQ(sys_munmap(uaddr_t(first), PAGE_SIZE), 0);
    EXPECT_EQ(map(fd, PAGE_SIZE), first);   // the lowest free range again
    // An unaligned address is refused and unmaps nothing, so both areas are still there for the
    // final munmap.
    EXPECT_EQ(sys_munmap(uaddr_t(first) + 1, PAGE_SIZE), -EINVAL);
    sys_close(fd);
    sys_close(ro);
    // One call spans two adjacent areas and closes each. With the single area unmapped earlier
    // that makes 3.
    sys_munmap(uaddr_t(first), 2 * PAGE_SIZE);
    EXPECT_EQ(drv.closes, 3);
    EXPECT_EQ(drv.releases, 2);
    __free_page(p);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");

    // A device without mmap.
    file_operations plain;
    miscdevice m;
    m.minor = 202;
    m.name = "fsplain";
    m.fops = &plain;
    ASSERT_EQ(misc_register(&m), 0);
    int pfd = sys_open("/dev/fsplain", O_RDWR_K);
    // Here the error comes from the empty mmap entry, not from a driver's return value.
    EXPECT_EQ(map(pfd, PAGE_SIZE), -ENODEV);
    sys_close(pfd);
    misc_deregister(&m);
}

}  // namespace
