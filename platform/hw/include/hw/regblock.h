// A block of 32-bit big-endian registers behind one MMIO region: sparse
// storage (unwritten registers read 0), every CPU access logged in order,
// and a hook for the side effects a subclass gives chosen registers.
#pragma once
#include <map>
#include "hw/model.h"

class RegBlockModel : public HwModel, public MmioRegion {
public:
    RegBlockModel(std::string name, phys_addr_t base, u64 size);
    ~RegBlockModel() override;
    phys_addr_t base() const { return base_; }
    u64 size() const { return size_; }

    // MmioRegion
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }

    // Test handle: whole aligned 32-bit registers, no log, no side effects.
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    u32 reg(u64 off) const;               // current value of the register at off
    void set_reg(u64 off, u32 value);     // same as handle_set

    // Accesses of the log inside [from, from + len), in order.
    std::vector<Access> log_in(u64 from, u64 len) const;
    std::vector<Access> writes_in(u64 from, u64 len) const;

protected:
    // Called after a CPU write has been stored (off is the register's offset).
    virtual void on_write(u64 off, u32 value) {}

private:
    u8 get_byte(u64 off) const;
    void put_byte(u64 off, u8 v);
    phys_addr_t base_;
    u64 size_;
    std::map<u64, u32> regs_;
};
