// Module parameters: the kernel's parsing of "a=1 b=text", its messages,
// and the files under /sys/module/<name>/parameters.
#include "inventory_check.h"
#include "kern/fs.h"
#include "kern/task.h"
#include "mod_test_env.h"

namespace {

// Loads the module fx_params with argument strings and checks the outcome in its variables, in its
// files under sysfs and in the log. Good loads are read back by symbol and by file, while refused
// ones must return the right error, log the right line and leave nothing behind. The fixture holds
// a user scope on a task of its own for the length of a test.
class ModParams : public ModEnv {
protected:
    void SetUp() override {
        ModEnv::SetUp();
        task_ = uspace_create_task("modtest");
        scope_ = std::make_unique<UserScope>(task_);
    }
    void TearDown() override {
        // The scope was built on the task, so it has to go before the task is destroyed.
        scope_.reset();
        uspace_destroy_task(task_);
        ModEnv::TearDown();
    }
    static std::string param_file(const std::string& p) { return "/sys/module/fx_params/parameters/" + p; }
    task_struct* task_ = nullptr;
    std::unique_ptr<UserScope> scope_;
};

TEST_F(ModParams, ValuesOfEveryTypeAreSetAndShown) {
    // The argument fx-long is written with a dash and still sets fx_long, since dash and
    // underscore count as the same in parameter names.
    ASSERT_EQ(insmod("fx_params", "fx_int=0x10 fx_uint=4294967295 fx_bool=y fx_charp=\"two words\" "
                                  "fx_short=-5 fx_ushort=65535 fx-long=-2 fx_hidden=3"),
              0)
        << log_text();
    EXPECT_EQ(*sym<int>("fx_int"), 16);
    EXPECT_EQ(*sym<unsigned>("fx_uint"), 0xFFFFFFFFu);
    EXPECT_TRUE(*sym<bool>("fx_bool"));
    EXPECT_STREQ(*sym<char*>("fx_charp"), "two words");
    EXPECT_EQ(*sym<short>("fx_short"), -5);
    EXPECT_EQ(*sym<unsigned short>("fx_ushort"), 65535);
    EXPECT_EQ(*sym<long>("fx_long"), -2);
    EXPECT_EQ(*sym<int>("fx_hidden"), 3);

    const std::pair<const char*, const char*> shown[] = {
        {"fx_int", "16\n"},        {"fx_uint", "4294967295\n"}, {"fx_bool", "Y\n"}, {"fx_charp", "two words\n"},
        {"fx_short", "-5\n"},      {"fx_ushort", "65535\n"},    {"fx_long", "-2\n"},
    };
    for (const auto& [p, text] : shown) EXPECT_EQ(uspace_read_file(param_file(p)), text) << p;
    // perm 0: no file.
    EXPECT_FALSE(vfs_exists(param_file("fx_hidden")));
}

TEST_F(ModParams, DefaultsStandWithoutArguments) {
    ASSERT_EQ(insmod("fx_params"), 0);
    EXPECT_EQ(uspace_read_file(param_file("fx_int")), "7\n");
    EXPECT_EQ(uspace_read_file(param_file("fx_bool")), "N\n");
    EXPECT_EQ(uspace_read_file(param_file("fx_charp")), "(null)\n");
}

TEST_F(ModParams, SysfsWritesGoThroughTheSetters) {
    ASSERT_EQ(insmod("fx_params"), 0);
    EXPECT_GT(uspace_write_file(param_file("fx_int"), "-3\n"), 0);
    EXPECT_EQ(*sym<int>("fx_int"), -3);
    // The trailing z spoils the whole write: 12 must not be stored, so the variable keeps the -3
    // from before.
    EXPECT_LT(uspace_write_file(param_file("fx_int"), "12z"), 0);
    EXPECT_EQ(*sym<int>("fx_int"), -3);
    EXPECT_GT(uspace_write_file(param_file("fx_bool"), "1"), 0);
    EXPECT_TRUE(*sym<bool>("fx_bool"));
    // Read-only parameter.
    EXPECT_LT(uspace_write_file(param_file("fx_uint"), "1"), 0);
    ASSERT_EQ(rmmod("fx_params"), 0);
    EXPECT_FALSE(vfs_exists("/sys/module/fx_params"));
}

// A bad argument fails the load with the kernel's line and leaves nothing.
TEST_F(ModParams, BadArgumentsFailTheLoad) {
    // rc is the exact return value of insmod, and line is the expected log line with its level
    // prefix.
    struct Case {
        const char* args;
        int rc;
        const char* line;
    };
    // 40000 is above 32767, the top of a short, and -1 is below the range of an unsigned short. A
    // bare fx_int is reported with an empty value. In the last row the valid fx_int=1 comes first
    // and still does not save the load.
    const Case cases[] = {
        {"fx_nope=1", -ENOENT, "<3>fx_params: Unknown parameter `fx_nope'"},
        {"fx_int=abc", -EINVAL, "<3>fx_params: `abc' invalid for parameter `fx_int'"},
        {"fx_int", -EINVAL, "<3>fx_params: `' invalid for parameter `fx_int'"},
        {"fx_short=40000", -EINVAL, "<3>fx_params: `40000' invalid for parameter `fx_short'"},
        {"fx_ushort=-1", -EINVAL, "<3>fx_params: `-1' invalid for parameter `fx_ushort'"},
        {"fx_bool=maybe", -EINVAL, "<3>fx_params: `maybe' invalid for parameter `fx_bool'"},
        {"fx_charp", -EINVAL, "<3>fx_charp: string parameter expected"},
        {"fx_int=1 fx_nope", -ENOENT, "<3>fx_params: Unknown parameter `fx_nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        log_clear();
        // Created anew in each pass, before insmod, so that what it reports belongs to this one
        // failed load.
        InventoryGuard guard;
        EXPECT_EQ(insmod("fx_params", c.args), c.rc);
        EXPECT_TRUE(logged(c.line)) << log_text();
        EXPECT_FALSE(module_is_loaded("fx_params"));
        EXPECT_EQ(guard.leftovers(), "");
    }
}

TEST_F(ModParams, OverlongStringIsRefused) {
    // The limit is 1024 characters without the terminator: 1025 are refused, 1024 load and come
    // back uncut. The second insmod also shows that the refused load does not block the module's
    // name.
    std::string args = "fx_charp=" + std::string(1025, 'a');
    EXPECT_EQ(insmod("fx_params", args), -ENOSPC);
    EXPECT_TRUE(logged("<3>fx_charp: string parameter too long"));
    EXPECT_EQ(insmod("fx_params", "fx_charp=" + std::string(1024, 'a')), 0);
    EXPECT_EQ(std::string(*sym<char*>("fx_charp")).size(), 1024u);
}

}  // namespace
