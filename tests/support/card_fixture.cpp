/*
 * Gives each test a fresh simulated card and checks that it ends without a kernel bug or warning.
 * boot() always drops the old card first, so a test may boot several times. The model accessors
 * return null until a card exists, and the user task is created on first use and destroyed before
 * its card.
 */
#include "card_fixture.h"
#include "hw/card.h"
#include "hw/cpld.h"
#include "hw/flash.h"
#include "hw/soc.h"
#include "kern/fault.h"
#include "kern/machine.h"
#include "kern/printk.h"
#include "kern/task.h"

void CardFixture::SetUp() {
    fault_reset();
    bug_count_reset();
    log_clear();
}

void CardFixture::shutdown() {
    // Checked before and after the card is dropped, so bugs raised by the removal itself are
    // caught too.
    EXPECT_EQ(bug_count(), 0) << log_text();
    drop_card();
    EXPECT_EQ(bug_count(), 0) << log_text();
    bug_count_reset();
    fault_reset();
}

void CardFixture::TearDown() { shutdown(); }

void CardFixture::drop_card() {
    if (user_) {
        uspace_destroy_task(user_);
        user_ = nullptr;
    }
    card_.reset();
}

bool CardFixture::boot(BoardVariant v, BootMonitorConfig cfg) {
    drop_card();
    log_clear();
    card_ = std::make_unique<Card>(v, std::move(cfg));
    return card_->boot();
}

// Boots again and again, failing the nth call of the service each time, until reached() holds.
// Returns that n, or 0 if max boots did not get there; the card of the matching boot stays for
// inspection.
int CardFixture::boot_failing(const char* service, const std::function<bool()>& reached, BoardVariant v, int max) {
    for (int n = 1; n <= max; n++) {
        drop_card();
        fault_reset();
        fault_inject(service, n);
        boot(v);
        if (reached()) return n;
    }
    return 0;
}

CcsrModel* CardFixture::ccsr() { return card_ ? card_->model<CcsrModel>("ccsr") : nullptr; }
CpldModel* CardFixture::cpld() { return card_ ? card_->model<CpldModel>("cpld") : nullptr; }
NorFlashModel* CardFixture::flash() { return card_ ? card_->model<NorFlashModel>("flash") : nullptr; }

void CardFixture::clear_log() {
    printk(KERN_INFO "\n");   // the level prefix terminates an open line
    log_clear();
}

task_struct* CardFixture::user() {
    if (!user_) user_ = uspace_create_task("test", true);
    return user_;
}

std::string CardFixture::read_file(const std::string& path, int* err) {
    UserScope as(user());
    return uspace_read_file(path, err);
}
