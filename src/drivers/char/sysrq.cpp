// /proc/sysrq-crash: root crashes the kernel on request with a reason
// text that stays in memory for the crash kernel's dump.
#include <cstring>
#include "kern/crash.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/proc_fs.h"
#include "kern/task.h"

char sysrq_crash_buf[1024];

namespace {
constexpr size_t sysrq_crash_len = sizeof sysrq_crash_buf;

void sysrq_crash_text(const char* text) { std::strncpy(sysrq_crash_buf, text, sysrq_crash_len); }

ssize_t write_sysrq_crash(file*, uaddr_t buf, size_t count, loff_t*) {
    size_t n = count < sysrq_crash_len ? count : sysrq_crash_len;
    if (!count) sysrq_crash_text("Unknown Crash Request");
    else if (copy_from_user(sysrq_crash_buf, buf, n)) sysrq_crash_text("Unable to copy data from user");
    sysrq_crash_buf[sysrq_crash_len - 1] = '\0';
    panic_on_oops = 1;
    // The store to kernel address 0: an oops in this task.
    pt_regs regs;
    regs.trap = 0x300;
    regs.dar = 0;
    regs.nip = 0xC0000000u;
    bad_page_fault(&regs, 0, 11);
    return ssize_t(count);
}

const file_operations proc_sysrq_crash_operations = {
    .write = write_sysrq_crash,
};

int sysrq_init() {
    proc_create("sysrq-crash", 0200, nullptr, &proc_sysrq_crash_operations);
    return 0;
}

void sysrq_reset() { std::memset(sysrq_crash_buf, 0, sizeof sysrq_crash_buf); }
}  // namespace
device_initcall(sysrq_init);
kernel_reset_hook(sysrq_reset);
