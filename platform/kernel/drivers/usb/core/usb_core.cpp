// USB hub port requests and the mass-storage driver's frame around its
// control thread.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/usb.h"
#include "kern/wait.h"

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct usb_state {
    // Holds the devices that usb_stor_probe finished and usb_stor_disconnect has not yet taken;
    // guarded by usb_lock().
    std::vector<us_data*> storage;
};
usb_state& S() {
    static auto* s = new usb_state;
    return *s;
}
std::mutex& usb_lock() {
    static auto* m = new std::mutex;
    return *m;
}

void usb_inventory(Inventory& inv) {
    std::lock_guard<std::mutex> g(usb_lock());
    for (us_data* us : S().storage) inv.insert("usb: storage " + us->pusb_dev->devpath);
}

// Works on a copy because usb_stor_disconnect takes usb_lock() itself and erases from this vector;
// calling it under the lock would deadlock.
void usb_reset() {
    std::vector<us_data*> live;
    {
        std::lock_guard<std::mutex> g(usb_lock());
        live = S().storage;
    }
    for (us_data* us : live) usb_stor_disconnect(us);
    std::lock_guard<std::mutex> g(usb_lock());
    S() = {};
}

struct usb_registrar {
    usb_registrar() { inventory_register_source("usb", usb_inventory); }
} usb_registrar_;

// Fixed inquiry answer: direct-access device, removable, SCSI-2 format.
constexpr u8 inquiry_head[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
// 28 characters: 8 of vendor, 16 of product padded by the two spaces, 4 of revision. Changing a
// length shifts the later fields.
constexpr char inquiry_ids[] = "Generic Storage Device  1.00";

}  // namespace

kernel_reset_hook(usb_reset);

int set_port_feature(usb_device* hdev, int port1, int feature) {
    if (fault_should_fail("usb_control_msg")) return -EPIPE;
    hdev->hub_requests.push_back("SET_FEATURE port " + std::to_string(port1) + " feature " + std::to_string(feature));
    // Port 3 sets bit 3, mask 0x8. A port outside 0 to 63 has no bit here, yet its request is
    // still recorded and succeeds.
    if (feature == USB_PORT_FEAT_POWER && port1 >= 0 && port1 < 64) hdev->port_power |= 1ul << port1;
    return 0;
}

us_data* usb_stor_probe(usb_device* dev, int (*transport)(scsi_cmnd*, us_data*), unsigned long fflags,
                        unsigned max_lun) {
    // All fields are filled before kthread_run, since the thread may start using us at once.
    auto* us = new us_data;
    us->pusb_dev = dev;
    us->host = new Scsi_Host;
    us->transport = transport;
    us->proto_handler = usb_stor_transparent_scsi_command;
    us->fflags = fflags;
    us->max_lun = max_lun;
    // A thread that cannot be made comes back as an error pointer, never NULL.
    us->ctl_thread = kthread_run(usb_stor_control_thread, us, "usb-storage");
    if (IS_ERR(us->ctl_thread)) {
        delete us->host;
        delete us;
        return nullptr;
    }
    // Listed only once the thread exists, so a disconnect never finds a half-built device.
    std::lock_guard<std::mutex> g(usb_lock());
    S().storage.push_back(us);
    return us;
}

void usb_stor_disconnect(us_data* us) {
    if (!us) return;
    {
        std::lock_guard<std::mutex> g(usb_lock());
        auto& v = S().storage;
        // Membership is tested before us is dereferenced, and found and erased under one lock
        // hold, so of two concurrent callers just one tears the device down.
        if (std::find(v.begin(), v.end(), us) == v.end()) return;
        v.erase(std::remove(v.begin(), v.end(), us), v.end());
    }
    // An empty slot with cmnd_ready tells the thread to leave its loop.
    {
        // The flag goes up before the slot is emptied; a command queued afterwards is then
        // answered with DID_NO_CONNECT instead of refilling the slot.
        SpinLockIrqSave hold(us->host->host_lock);
        us->dflags |= US_FLIDX_DISCONNECTING;
    }
    {
        MutexLock dev(us->dev_mutex);
        SpinLockIrqSave hold(us->host->host_lock);
        us->srb = nullptr;
    }
    complete(&us->cmnd_ready);
    // Waits for the thread to exit, so the deletes must come after it, and the completion before
    // it, or the thread could sleep on.
    kthread_stop(us->ctl_thread);
    delete us->host;
    delete us;
}

int usb_stor_queuecommand(us_data* us, scsi_cmnd* srb, void (*done)(scsi_cmnd*)) {
    SpinLockIrqSave hold(us->host->host_lock);
    // There is one command slot; a full one makes the caller retry, even during a disconnect.
    if (us->srb) return SCSI_MLQUEUE_HOST_BUSY;
    srb->scsi_done = done;
    if (us->dflags & US_FLIDX_DISCONNECTING) {
        srb->result = DID_NO_CONNECT << 16;
        done(srb);
        return 0;
    }
    us->srb = srb;
    complete(&us->cmnd_ready);
    return 0;
}

int usb_stor_command_abort(us_data* us, scsi_cmnd* srb) {
    {
        SpinLockIrqSave hold(us->host->host_lock);
        if (us->srb != srb) return FAILED;
        us->dflags |= US_FLIDX_TIMED_OUT;
        if (!(us->dflags & US_FLIDX_RESETTING)) {
            us->dflags |= US_FLIDX_ABORTING;
            if (us->stop_transport) us->stop_transport(us);
        }
    }
    // Sleeps, so the spinlock is released first.
    wait_for_completion(&us->notify);
    return SUCCESS;
}

void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us) {
    int r = us->transport ? us->transport(srb, us) : USB_STOR_TRANSPORT_ERROR;
    bool timed_out;
    {
        SpinLockIrqSave hold(us->host->host_lock);
        timed_out = us->dflags & US_FLIDX_TIMED_OUT;
    }
    // A timeout outranks the transport's own result: a transport that returned good after an abort
    // still gives DID_ABORT.
    if (timed_out) srb->result = DID_ABORT << 16;
    else if (r == USB_STOR_TRANSPORT_GOOD) srb->result = SAM_STAT_GOOD;
    else srb->result = DID_ERROR << 16;
}

void fill_inquiry_response(us_data* us, u8* data, unsigned len) {
    u8 buf[36] = {};
    std::memcpy(buf, inquiry_head, sizeof(inquiry_head));
    // The terminating NUL is left out, so 8 + 28 fills the 36 bytes exactly.
    std::memcpy(buf + 8, inquiry_ids, std::min(sizeof(inquiry_ids) - 1, sizeof(buf) - 8));
    std::memcpy(data, buf, std::min<size_t>(len, sizeof(buf)));
}
