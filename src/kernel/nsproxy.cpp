// setns: joining the network or mount namespace named by a namespace file.
#include "kernel/syscalls.h"
#include "kern/errno.h"
#include "kern/nsproxy.h"
#include "kern/task.h"

namespace {
// nstype is read as the four bytes user space stores (most significant
// first): the first three must spell the kind's name, the fourth is free.
bool nstype_matches(int nstype, const proc_ns_operations* ops) {
    u8 b[4];
    be32_store(b, u32(nstype));
    size_t n = std::strlen(ops->name);
    if (n > 3) return false;
    return std::memcmp(b, ops->name, n) == 0;
}
}  // namespace

int sys_setns(int nstype, int fd) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    file* f = proc_ns_fget(fd);
    if (IS_ERR(f)) return int(PTR_ERR(f));
    int err = -EINVAL;
    if (f->f_op == &ns_file_operations && f->private_data) {
        auto* p = static_cast<proc_ns_file*>(f->private_data);
        if (nstype && !nstype_matches(nstype, p->ns_ops)) goto out;
        task_struct* t = current_task();
        nsproxy* ns = create_new_namespaces(0, t, task_fs(t));
        if (IS_ERR(ns)) {
            err = int(PTR_ERR(ns));
            goto out;
        }
        err = p->ns_ops->install(ns, p->ns);
        if (err) {
            put_nsproxy(ns);
            goto out;
        }
        switch_task_namespaces(t, ns);
        err = 0;
    }
out:
    proc_ns_fput(f);
    return err;
}
