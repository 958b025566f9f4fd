// A GoogleTest fixture that boots a card and tears it down after the test:
// the kernel is reset, and no BUG may have been reported on the way.
#pragma once
#include <memory>
#include <string>
#include <gtest/gtest.h>
#include "hw/card.h"

class CcsrModel;
class CpldModel;
class NorFlashModel;
struct task_struct;

class CardFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boots a fresh card (a previous one is torn down first).  Faults
    // injected before the call apply to the boot.  Returns whether the boot
    // completed without a machine stop.
    bool boot(BoardVariant v = BoardVariant::spire, BootMonitorConfig cfg = {});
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
    std::unique_ptr<Card> card_;
    task_struct* user_ = nullptr;
};
