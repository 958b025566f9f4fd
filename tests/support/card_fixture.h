// A GoogleTest fixture that boots a card and tears it down after the test:
// the kernel is reset, and no BUG may have been reported on the way.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <gtest/gtest.h>
#include "hw/card.h"

class CcsrModel;
class CpldModel;
class NorFlashModel;
struct task_struct;

// The card's three variants, for tests run on each, named by variant.
inline constexpr BoardVariant card_variants[] = {BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400};
inline std::string variant_param_name(const ::testing::TestParamInfo<BoardVariant>& i) {
    return board_variant_name(i.param);
}

class CardFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boots a fresh card (a previous one is torn down first, and with it
    // the faults injected so far).  Faults injected before the first boot
    // of a test apply to it.  Returns whether the boot
    // completed without a machine stop.
    bool boot(BoardVariant v = BoardVariant::spire, BootMonitorConfig cfg = {});
    // Boots again and again with the nth call of `service` failing, n = 1,
    // 2, ..., until `reached` says the boot hit the call the test is after;
    // returns that n, or 0 when none up to `max` did.  For a call whose
    // position in the boot other code may shift.
    int boot_failing(const char* service, const std::function<bool()>& reached,
                     BoardVariant v = BoardVariant::spire, int max = 40);
    Card& card() { return *card_; }
    void shutdown();          // tears the card down now (and checks for BUGs)

    CcsrModel* ccsr();
    CpldModel* cpld();
    NorFlashModel* flash();

    // Forgets the log so far, an open (unterminated) line included.
    static void clear_log();

    // A user process for file access through the system calls.
    task_struct* user();
    std::string read_file(const std::string& path, int* err = nullptr);

private:
    void drop_card();
    std::unique_ptr<Card> card_;
    task_struct* user_ = nullptr;
};
