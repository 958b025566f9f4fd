// A booted card with the two switch units, and helpers to drive ringpump
// through its exported API the way its client does.
#pragma once
#include <gtest/gtest.h>
#include "card_fixture.h"
#include <memory>
#include <string>
#include <vector>
#include "bde/linux_kernel_bde.h"
#include "brcm/ringpump.h"
#include "hw/card.h"
#include "hw/switch_dma.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/time.h"

template <typename T> T* ksym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

// A card RAM buffer the way the client loads it: 512 bytes, the switch
// writes from byte 192, 320 bytes at most.
struct RxBuf {
    u8* mem = nullptr;
    u32 bus() const { return u32(virt_to_bus(mem)) + 192; }
    u8* data() const { return mem + 192; }
};

class CardEnv : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot(BoardVariant::spire));
        module_set_search_dir(CARD_MODULE_DIR);
        // The card's two switch units (made here when the card has none).
        for (int u = 0; u < 2; ++u) {
            if (!switch_dma_unit(u)) own_[u] = std::make_unique<SwitchDma>(u);
            sw_[u] = switch_dma_unit(u);
        }
        log_clear();
    }
    void TearDown() override {
        rmmod_all();
        free_bufs();
        for (auto& o : own_) o.reset();
        CardFixture::TearDown();
    }
    u8* alloc_buf(size_t n = 512) {
        auto* p = static_cast<u8*>(kzalloc(n, GFP_KERNEL));
        bufs_.push_back(p);
        return p;
    }
    void free_bufs() {
        for (auto* b : bufs_) kfree(b);
        bufs_.clear();
    }
    std::unique_ptr<SwitchDma> own_[2];
    SwitchDma* sw_[2] = {nullptr, nullptr};
    std::vector<u8*> bufs_;
};

inline std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 7);
    return v;
}
