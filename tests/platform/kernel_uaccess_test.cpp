// User copies as the 32-bit kernel makes them: access_ok bounds, partial
// copies at an unmapped page, big-endian get_user/put_user.
#include "fs_test_env.h"

namespace {

using FsUaccess = FsEnv;

TEST_F(FsUaccess, AccessOkBounds) {
    struct Case { uaddr_t addr; unsigned long size; bool ok; };
    const Case cases[] = {
        {0x00000000u, 0, true},
        {0xBFFFFFFFu, 0, true},
        {0xBFFFFFFFu, 1, true},
        {0xBFFFFFFFu, 2, false},
        {0xC0000000u, 0, false},          // TASK_SIZE itself
        {0xC0000000u, 1, false},
        {0xB0000000u, 0x10000000u, true},   // ends exactly at TASK_SIZE
        {0xB0000000u, 0x10000001u, false},
        {0x00000000u, 0xC0000000u, true},
        {0x00000000u, 0xC0000001u, false},
        {0x10000000u, 0xFFFFFFFFu, false},  // would wrap
        {0xFFFFFFFFu, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.size);
        EXPECT_EQ(access_ok(VERIFY_WRITE, c.addr, c.size), c.ok);
        EXPECT_EQ(access_ok(VERIFY_READ, c.addr, c.size), c.ok);
    }
}

TEST_F(FsUaccess, CopyStopsAtUnmappedPage) {
    // Two mapped pages followed by a hole.
    uaddr_t a = ubuf(2 * PAGE_SIZE);
    ASSERT_NE(a, 0u);
    uaddr_t hole = a + 2 * PAGE_SIZE;
    char probe;
    ASSERT_FALSE(uspace_peek(task_, hole, &probe, 1));
    char src[100];
    for (int i = 0; i < 100; i++) src[i] = char('a' + i % 26);

    // 40 bytes fit before the hole, 60 are left.
    EXPECT_EQ(copy_to_user(hole - 40, src, 100), 60u);
    EXPECT_EQ(upeek(hole - 40, 40), std::string(src, 40));

    char dst[100];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(copy_from_user(dst, hole - 40, 100), 60u);
    EXPECT_EQ(std::string(dst, 40), std::string(src, 40));
    EXPECT_EQ(std::string(dst + 40, 60), std::string(60, '\0'));   // the rest is zeroed

    EXPECT_EQ(copy_to_user(hole, src, 10), 10u);
    EXPECT_EQ(copy_to_user(0xBFFFFFF0u, src, 0x20), 0x20u);   // access_ok refuses it whole
    EXPECT_EQ(copy_to_user(hole, src, 0), 0u);
    EXPECT_EQ(clear_user(hole - 8, 16), 8u);
}

TEST_F(FsUaccess, GetPutUserBigEndian) {
    uaddr_t a = ubuf(PAGE_SIZE);
    EXPECT_EQ(put_user_u32(0x11223344u, a), 0);
    EXPECT_EQ(put_user_u16(u16(0x5566), a + 4), 0);
    EXPECT_EQ(put_user_u8(u8(0x77), a + 6), 0);
    EXPECT_EQ(upeek(a, 7), std::string("\x11\x22\x33\x44\x55\x66\x77", 7));
    u32 v32 = 0;
    u16 v16 = 0;
    u8 v8 = 0;
    EXPECT_EQ(get_user(v32, a), 0);
    EXPECT_EQ(v32, 0x11223344u);
    EXPECT_EQ(get_user(v16, a + 1), 0);
    EXPECT_EQ(v16, 0x2233u);
    EXPECT_EQ(get_user(v8, a + 6), 0);
    EXPECT_EQ(v8, 0x77u);
    int signed_v = 0;
    EXPECT_EQ(put_user(-2, a), 0);
    EXPECT_EQ(get_user(signed_v, a), 0);
    EXPECT_EQ(signed_v, -2);
    // Straddling the end of the mapping fails whole.
    EXPECT_EQ(get_user(v32, a + PAGE_SIZE - 2), -EFAULT);
    EXPECT_EQ(put_user_u32(1, 0xBFFFFFFEu), -EFAULT);
}

TEST_F(FsUaccess, StrncpyFromUser) {
    uaddr_t a = ustr("card");
    char buf[16];
    EXPECT_EQ(strncpy_from_user(buf, a, sizeof buf), 4);
    EXPECT_STREQ(buf, "card");
    EXPECT_EQ(strncpy_from_user(buf, a, 2), 2);   // no terminator within count
    EXPECT_EQ(std::string(buf, 2), "ca");
    uaddr_t end = ubuf(PAGE_SIZE);
    std::string full(PAGE_SIZE, 'z');
    uspace_poke(task_, end, full.data(), full.size());
    EXPECT_EQ(strncpy_from_user(buf, end + PAGE_SIZE - 3, 10), -EFAULT);   // runs into a hole
}

TEST_F(FsUaccess, ReadOnlyPagesRefuseStores) {
    // A shared read-only mapping of a RAM frame: loads work, stores stop.
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    mm_struct* mm = task_->mm.get();
    uaddr_t ua = 0x70000000u;
    mm_set_pte(mm, ua, user_pte{page_to_pfn(p), false});
    std::memcpy(page_address(p), "ro", 2);
    char got[2];
    EXPECT_EQ(copy_from_user(got, ua, 2), 0u);
    EXPECT_EQ(std::string(got, 2), "ro");
    EXPECT_EQ(copy_to_user(ua, "rw", 2), 2u);
    EXPECT_FALSE(uspace_poke(task_, ua, "rw", 2));
    mm_clear_ptes(mm, ua, ua + PAGE_SIZE);
    __free_page(p);
}

TEST_F(FsUaccess, CopiesFollowPageTableChanges) {
    // A copy right after a page is remapped or unmapped goes by the new
    // table, not by the translation the copy before it used.
    page* a = alloc_pages(GFP_KERNEL, 0);
    page* b = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(a && b);
    std::memcpy(page_address(a), "aa", 2);
    std::memcpy(page_address(b), "bb", 2);
    mm_struct* mm = task_->mm.get();
    uaddr_t ua = 0x70001000u;
    char got[2];
    mm_set_pte(mm, ua, user_pte{page_to_pfn(a), true});
    ASSERT_EQ(copy_from_user(got, ua, 2), 0u);
    EXPECT_EQ(std::string(got, 2), "aa");
    mm_set_pte(mm, ua, user_pte{page_to_pfn(b), false});
    ASSERT_EQ(copy_from_user(got, ua, 2), 0u);
    EXPECT_EQ(std::string(got, 2), "bb");
    EXPECT_EQ(copy_to_user(ua, "xx", 2), 2u);   // now read-only
    mm_clear_ptes(mm, ua, ua + PAGE_SIZE);
    EXPECT_EQ(copy_from_user(got, ua, 2), 2u);
    __free_page(a);
    __free_page(b);
}

}  // namespace
