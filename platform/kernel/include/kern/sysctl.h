// sysctl tables under /proc/sys with proc_dointvec semantics.
#pragma once
#include <sys/types.h>
#include "kern/fs.h"

struct ctl_table;
typedef int proc_handler(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);
// The sysctl system call's handler of an entry: negative fails, positive
// means handled, 0 lets the generic copy of the data run.  oldlenp points
// at the card's 32-bit size_t.
typedef int ctl_handler(ctl_table* table, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen);
struct ctl_table {
    int ctl_name = 0;
    const char* procname = nullptr;   // nullptr ends a table
    void* data = nullptr;
    int maxlen = 0;
    umode_t mode = 0;
    ctl_table* child = nullptr;
    proc_handler* proc_handler_ = nullptr;
    void* extra1 = nullptr;
    void* extra2 = nullptr;
    ctl_handler* strategy = nullptr;
};
struct ctl_table_header;
// fault: "register_sysctl_table"
ctl_table_header* register_sysctl_table(ctl_table* table);
void unregister_sysctl_table(ctl_table_header* h);
// Reads print the ints separated by tabs and a newline (only at offset 0);
// writes parse whitespace-separated numbers as the kernel does
// (simple_strtoul base 0: decimal, 0x hex, leading-0 octal; optional '-').
// minmax checks extra1/extra2 (int*, either may be null); douintvec
// refuses a sign.  The file's mode is the table entry's mode; root is
// checked against the owner bits.
int proc_dointvec(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);
int proc_dointvec_minmax(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);
int proc_dostring(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);
int proc_douintvec(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);

// The sysctl system call: the entry named by the numbers in name[0..nlen),
// its old value into oldval (up to *oldlenp bytes; the length is written
// back) and the new one from newval.  0 or a negative errno (-ENOTDIR for
// a name that is not there, -EPERM when the mode refuses the access).
int sys_sysctl(const int* name, int nlen, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen);
// The kernel's string handler: the old string NUL-terminated within the
// caller's size, the new one cut to maxlen - 1; handled (1).
int sysctl_string(ctl_table* table, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen);
