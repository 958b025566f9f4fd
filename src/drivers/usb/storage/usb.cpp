// The mass-storage control thread, and the activity callback it reports
// each command to (the card's USB LED).
#include <algorithm>

#include "board/zenq_usb.h"
#include "kern/errno.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/sync.h"
#include "kern/usb.h"
#include "kern/wait.h"

zenq_usb_cb_t zenq_usb_cbs[ZENQ_USB_CB_SLOTS];

// No lock: boardctl registers at load and unregisters at unload.  The
// slot is read and written as one word.
int zenq_usb_callback_register(int type, void (*fn)(int on, int port, int bus)) {
    if (type != ZENQ_USB_CB_ACTIVITY) return -EINVAL;
    if (__atomic_load_n(&zenq_usb_cbs[type], __ATOMIC_ACQUIRE)) return -EBUSY;
    __atomic_store_n(&zenq_usb_cbs[type], fn, __ATOMIC_RELEASE);
    return 0;
}
EXPORT_SYMBOL(zenq_usb_callback_register);

int zenq_usb_callback_unregister(int type) {
    if (type != ZENQ_USB_CB_ACTIVITY) return -EINVAL;
    __atomic_store_n(&zenq_usb_cbs[type], nullptr, __ATOMIC_RELEASE);
    return 0;
}
EXPORT_SYMBOL(zenq_usb_callback_unregister);

static void zenq_usb_activity(int on, int port, int bus) {
    if (zenq_usb_cb_t fn = __atomic_load_n(&zenq_usb_cbs[ZENQ_USB_CB_ACTIVITY], __ATOMIC_ACQUIRE)) fn(on, port, bus);
}

static void zenq_usb_reset() {
    for (auto& cb : zenq_usb_cbs) __atomic_store_n(&cb, nullptr, __ATOMIC_RELEASE);
    zenq_nec_rh_delay = 300;
}
kernel_reset_hook(zenq_usb_reset);

int usb_stor_control_thread(void* arg) {
    us_data* us = static_cast<us_data*>(arg);
    Scsi_Host* host = us->host;
    // The root port is the first number of the device's path ("1.3" -> 1).
    int port = int(simple_strtoul(us->pusb_dev->devpath.c_str(), nullptr, 10));
    int bus = us->pusb_dev->bus ? us->pusb_dev->bus->busnum : 0;

    for (;;) {
        if (wait_for_completion_interruptible(&us->cmnd_ready)) break;
        mutex_lock(&us->dev_mutex);
        spin_lock_irq(&host->host_lock);
        if (!us->srb) {   // woken without a command: disconnect
            spin_unlock_irq(&host->host_lock);
            mutex_unlock(&us->dev_mutex);
            break;
        }
        scsi_cmnd* srb = us->srb;
        bool aborted_early = us->dflags & US_FLIDX_TIMED_OUT;
        if (aborted_early) srb->result = DID_ABORT << 16;
        spin_unlock_irq(&host->host_lock);

        if (!aborted_early) {
            if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
                srb->result = DID_ERROR << 16;
            } else if (srb->device->id && !(us->fflags & US_FL_SCM_MULT_TARG)) {
                srb->result = DID_BAD_TARGET << 16;
            } else if (srb->device->lun > us->max_lun) {
                srb->result = DID_BAD_TARGET << 16;
            } else if (srb->cmnd[0] == INQUIRY && (us->fflags & US_FL_FIX_INQUIRY)) {
                srb->buffer.resize(std::max<size_t>(srb->buffer.size(), 36));
                fill_inquiry_response(us, srb->buffer.data(), 36);
                srb->result = SAM_STAT_GOOD;
            } else {
                zenq_usb_activity(1, port, bus);
                us->proto_handler(srb, us);
            }
        }

        spin_lock_irq(&host->host_lock);
        if (srb->result != DID_ABORT << 16) {
            srb->scsi_done(srb);
            // Under the host lock with interrupts off.
            zenq_usb_activity(0, port, bus);
        }
        // An abort waits for the thread to let go of the command.
        if (us->dflags & US_FLIDX_TIMED_OUT) {
            complete(&us->notify);
            us->dflags &= ~(US_FLIDX_ABORTING | US_FLIDX_TIMED_OUT);
        }
        us->srb = nullptr;
        spin_unlock_irq(&host->host_lock);
        mutex_unlock(&us->dev_mutex);
    }

    wait_event(us->delay_wait, kthread_should_stop());
    return 0;
}
