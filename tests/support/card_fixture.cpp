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
    EXPECT_EQ(bug_count(), 0) << log_text();
    if (user_) {
        uspace_destroy_task(user_);
        user_ = nullptr;
    }
    card_.reset();
    EXPECT_EQ(bug_count(), 0) << log_text();
    bug_count_reset();
    fault_reset();
}

void CardFixture::TearDown() { shutdown(); }

bool CardFixture::boot(BoardVariant v, BootMonitorConfig cfg) {
    if (card_) {
        if (user_) {
            uspace_destroy_task(user_);
            user_ = nullptr;
        }
        card_.reset();
    }
    log_clear();
    card_ = std::make_unique<Card>(v, std::move(cfg));
    return card_->boot();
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
