// The module loader: symbol binding and checks, use counts, failed loads
// that must leave nothing behind, and reloads that start fresh.
#include <dlfcn.h>

#include <algorithm>

#include "inventory_check.h"
#include "kern/fs.h"
#include "mod_test_env.h"

namespace {

class ModLoader : public ModEnv {};

const lsmod_entry* entry(const std::vector<lsmod_entry>& v, const std::string& name) {
    auto it = std::find_if(v.begin(), v.end(), [&](const lsmod_entry& e) { return e.name == name; });
    return it == v.end() ? nullptr : &*it;
}

TEST_F(ModLoader, ExportsEnterTheTableAndLeaveWithTheModule) {
    InventoryGuard guard;
    ASSERT_EQ(insmod("fx_provider"), 0);
    u32 crc = 0;
    std::string owner;
    void* add = ksym_lookup("fx_provider_add", &crc, &owner);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(owner, "fx_provider");
    EXPECT_EQ(crc, symbol_crc("fx_provider_add", type_signature<int (*)(int, int)>()));
    EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(add)(1, 2), 43);
    EXPECT_TRUE(vfs_exists("/sys/module/fx_provider"));
    Inventory inv = inventory_snapshot();
    EXPECT_EQ(inv.count("module: fx_provider"), 1u);
    EXPECT_EQ(inv.count("ksym: fx_provider_value [fx_provider]"), 1u);

    ASSERT_EQ(rmmod("fx_provider"), 0);
    EXPECT_EQ(ksym_lookup("fx_provider_add"), nullptr);
    EXPECT_EQ(ksym_lookup("fx_provider_value"), nullptr);
    EXPECT_FALSE(module_is_loaded("fx_provider"));
    EXPECT_FALSE(vfs_exists("/sys/module/fx_provider"));
    EXPECT_EQ(guard.leftovers(), "");
    EXPECT_EQ(rmmod("fx_provider"), -ENOENT);
}

TEST_F(ModLoader, UserBindsToTheProviderAndPinsIt) {
    ASSERT_EQ(insmod("fx_provider"), 0);
    ASSERT_EQ(insmod("fx_consumer"), 0);
    // The consumer wrote the provider's own variable before calling it.
    EXPECT_EQ(*sym<int>("fx_provider_value"), 100);
    EXPECT_EQ(*sym<int>("fx_consumer_result"), 103);

    auto mods = lsmod();
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].name, "fx_consumer");   // newest first, as /proc/modules
    const lsmod_entry* p = entry(mods, "fx_provider");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->refcnt, 1);
    EXPECT_EQ(p->users, std::vector<std::string>{"fx_consumer"});

    EXPECT_EQ(rmmod("fx_provider"), -EWOULDBLOCK);
    EXPECT_EQ(rmmod_error_text("fx_provider", -EWOULDBLOCK), "ERROR: Module fx_provider is in use by fx_consumer");
    EXPECT_TRUE(module_is_loaded("fx_provider"));
    ASSERT_EQ(rmmod("fx_consumer"), 0);
    mods = lsmod();
    p = entry(mods, "fx_provider");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->refcnt, 0);
    EXPECT_TRUE(p->users.empty());
    EXPECT_EQ(rmmod("fx_provider"), 0);
}

TEST_F(ModLoader, ReferenceCountBlocksRemoval) {
    ASSERT_EQ(insmod("fx_provider"), 0);
    module* m = find_module("fx_provider");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(try_module_get(m));
    EXPECT_TRUE(try_module_get(m));
    EXPECT_EQ(module_refcount(m), 2);
    EXPECT_EQ(rmmod("fx_provider"), -EWOULDBLOCK);
    EXPECT_EQ(rmmod_error_text("fx_provider", -EWOULDBLOCK), "ERROR: Module fx_provider is in use");
    module_put(m);
    EXPECT_EQ(rmmod("fx_provider"), -EWOULDBLOCK);
    module_put(m);
    EXPECT_EQ(module_refcount(m), 0);
    EXPECT_EQ(rmmod("fx_provider"), 0);
    // The kernel itself is always there.
    EXPECT_TRUE(try_module_get(nullptr));
    EXPECT_EQ(module_refcount(nullptr), 0);
}

TEST_F(ModLoader, ModuleWithoutExitCannotBeRemoved) {
    ASSERT_EQ(insmod("fx_noexit"), 0);
    EXPECT_EQ(rmmod("fx_noexit"), -EBUSY);
    EXPECT_TRUE(module_is_loaded("fx_noexit"));
    // Only a machine reset takes it away.
    kernel_reset();
    EXPECT_FALSE(module_is_loaded("fx_noexit"));
    EXPECT_EQ(insmod("fx_noexit"), 0);
}

TEST_F(ModLoader, SecondCopyAndMissingObjectAreRefused) {
    ASSERT_EQ(insmod("fx_provider"), 0);
    EXPECT_EQ(insmod("fx_provider"), -EEXIST);
    EXPECT_EQ(lsmod().size(), 1u);
    EXPECT_EQ(insmod("fx_no_such_module"), -ENOENT);
    // Only names in the module directory.
    EXPECT_EQ(insmod("../modules/fx_static"), -ENOENT);
    EXPECT_EQ(insmod(""), -ENOENT);
    EXPECT_FALSE(module_is_loaded("fx_static"));
}

// Every import that cannot be bound is named, at warning level, and the
// module leaves nothing: no record, no sysfs directory, no symbol.
TEST_F(ModLoader, UnknownSymbolsFailTheLoadAndLeaveNothing) {
    struct Case {
        const char* module;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"fx_unknown", {"<4>fx_unknown: Unknown symbol fx_nobody_exports_this", "<4>fx_unknown: Unknown symbol fx_nor_this"}},
        {"fx_consumer",
         {"<4>fx_consumer: Unknown symbol fx_provider_add", "<4>fx_consumer: Unknown symbol fx_provider_value"}},
        {"fx_unlinked", {"<4>fx_unlinked: Unknown symbol fx_kernel_lacks_this"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        log_clear();
        InventoryGuard guard;
        EXPECT_EQ(insmod(c.module), -ENOENT);
        for (const char* l : c.lines) EXPECT_TRUE(logged(l)) << l << "\n" << log_text();
        EXPECT_FALSE(module_is_loaded(c.module));
        EXPECT_FALSE(vfs_exists(std::string("/sys/module/") + c.module));
        EXPECT_EQ(guard.leftovers(), "");
    }
}

// A provider and a user that disagree about a signature: the card's kernel
// prints the version line, then treats the symbol as unknown.
TEST_F(ModLoader, SignatureMismatchIsAVersionDisagreement) {
    ASSERT_EQ(insmod("fx_provider"), 0);
    InventoryGuard guard;
    EXPECT_EQ(insmod("fx_badver"), -ENOENT);
    EXPECT_TRUE(logged("<4>fx_badver: disagrees about version of symbol fx_provider_add")) << log_text();
    EXPECT_TRUE(logged("<4>fx_badver: Unknown symbol fx_provider_add"));
    EXPECT_EQ(guard.leftovers(), "");
    auto mods = lsmod();
    const lsmod_entry* p = entry(mods, "fx_provider");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->refcnt, 0);
    EXPECT_TRUE(p->users.empty());
}

TEST_F(ModLoader, DuplicateExportFailsTheLoad) {
    ASSERT_EQ(insmod("fx_provider"), 0);
    InventoryGuard guard;
    EXPECT_EQ(insmod("fx_dupexport"), -ENOEXEC);
    EXPECT_TRUE(logged("<3>fx_dupexport: exports duplicate symbol fx_provider_add (owned by fx_provider)")) << log_text();
    EXPECT_EQ(ksym_lookup("fx_dupexport_marker"), nullptr);
    EXPECT_EQ(guard.leftovers(), "");
    // Without the provider it loads.
    ASSERT_EQ(rmmod("fx_provider"), 0);
    EXPECT_EQ(insmod("fx_dupexport"), 0);
}

TEST_F(ModLoader, FailedInitUnwindsEverything) {
    InventoryGuard guard;
    EXPECT_EQ(insmod("fx_initfail"), -ENODEV);
    EXPECT_FALSE(module_is_loaded("fx_initfail"));
    EXPECT_FALSE(vfs_exists("/dev/fx_initfail"));
    EXPECT_EQ(guard.leftovers(), "");
}

// The module takes a kmalloc, a misc device, a proc entry, an interrupt
// mapping and a handler; failing each of those calls in turn (and the
// loader's own) must always leave the kernel as it was.
TEST_F(ModLoader, EveryFailurePathOfALoadGivesEverythingBack) {
    InventoryGuard guard;
    ASSERT_EQ(insmod("fx_initfail", "fail=0"), 0);
    EXPECT_TRUE(vfs_exists("/dev/fx_initfail"));
    EXPECT_NE(guard.leftovers(), "");
    ASSERT_EQ(rmmod("fx_initfail"), 0);
    EXPECT_EQ(guard.leftovers(), "");

    FaultWalkResult walk = walk_module_load_faults("fx_initfail", "fail=0");
    EXPECT_EQ(walk.clean_rc, 0);
    EXPECT_EQ(walk.problems(), "");
    std::vector<std::string> tried;
    for (const FaultStep& s : walk.steps) tried.push_back(s.service);
    for (const char* service : {"load_module", "kmalloc", "misc_register", "create_proc_entry", "request_irq"})
        EXPECT_NE(std::find(tried.begin(), tried.end(), service), tried.end()) << service;
    EXPECT_GE(walk.failed_loads(), 5);
}

TEST_F(ModLoader, DeliberateLeakIsSeen) {
    InventoryGuard guard;
    EXPECT_EQ(insmod("fx_initleak"), -EIO);
    EXPECT_NE(guard.leftovers().find("kmalloc"), std::string::npos) << guard.leftovers();
    FaultWalkResult walk = walk_module_load_faults("fx_initleak");
    EXPECT_NE(walk.problems(), "");
}

// Plain, inline-function and template statics all start over: the object
// really left memory at rmmod.
TEST_F(ModLoader, ReloadStartsFromFreshStaticState) {
    const std::string path = std::string(CARD_MODULE_DIR) + "/fx_static.so";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(insmod("fx_static"), 0);
        auto count = sym<int()>("fx_static_count");
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count(), 111);
        ASSERT_EQ(rmmod("fx_static"), 0);
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

// In the sanitizer builds an unloaded module's address range stays
// reserved with no access: a call into its code, or a read of its data,
// faults at once even after the same module was loaded again (and may
// have landed where the old copy was).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool unloaded_code_poisoned = true;
#else
constexpr bool unloaded_code_poisoned = false;
#endif

TEST_F(ModLoader, UnloadedModuleCodeFaults) {
    if (!unloaded_code_poisoned) GTEST_SKIP() << "the loader poisons unloaded modules in the sanitizer builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(insmod("fx_provider"), 0);
    auto add = sym<int(int, int)>("fx_provider_add");
    auto value = sym<int>("fx_provider_value");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(1, 2), 43);
    ASSERT_EQ(rmmod("fx_provider"), 0);
    ASSERT_EQ(insmod("fx_provider"), 0);   // the new copy works
    EXPECT_EQ(sym<int(int, int)>("fx_provider_add")(1, 2), 43);
    EXPECT_DEATH(add(1, 2), "SEGV");
    EXPECT_DEATH(std::printf("%d\n", *value), "SEGV");
    ASSERT_EQ(rmmod("fx_provider"), 0);
}

}  // namespace
