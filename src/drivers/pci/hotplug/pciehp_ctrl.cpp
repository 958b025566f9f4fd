// The card's data-link events of surprise-capable slots: queued from the
// interrupt, handled by the event work, which powers the slot on or off.
#include "kern/pciehp.h"
#include "kern/printk.h"

int pciehp_get_datalink_status(slot* p_slot);

int pciehp_handle_datalinkstate_change(slot* p_slot) {
    controller* ctrl = p_slot->ctrl;
    ctrl_dbg(ctrl, "Datalink layer state change\n");
    if (pciehp_get_datalink_status(p_slot)) {
        ctrl_info(ctrl, "(DLL)Card present on Slot(%s)\n", slot_name(p_slot));
        queue_interrupt_event(p_slot, INT_DLL_UP);
    } else {
        ctrl_info(ctrl, "(DLL)Card not present on Slot(%s)\n", slot_name(p_slot));
        queue_interrupt_event(p_slot, INT_DLL_DOWN);
    }
    return 1;
}

static void handle_surprise_dlchange_event(slot* p_slot) {
    controller* ctrl = p_slot->ctrl;
    ctrl_dbg(ctrl, "Surprise Removal datalink down\n");
    pciehp_refresh_slot_info(p_slot);
    power_work_info* info = pciehp_alloc_power_work(p_slot);
    if (!info) {
        ctrl_err(ctrl, "%s: Cannot allocate memory\n", "handle_surprise_dlchange_event");
        return;
    }
    if (pciehp_get_datalink_status(p_slot)) {
        p_slot->state = POWERON_STATE;
        printk(KERN_INFO "PCIEHP:dlchange_event POWERON_STATE\n");
    } else {
        p_slot->state = POWEROFF_STATE;
        printk(KERN_INFO "PCIEHP:dlchange_event POWEROFF_STATE\n");
    }
    pciehp_queue_work(&info->work);
}

// Down and up alike; a slot without surprise capability ignores both.
void pciehp_datalink_event(slot* p_slot, u32 event_type) {
    if (event_type != INT_DLL_DOWN && event_type != INT_DLL_UP) return;
    if (!HP_SUPR_RM(p_slot->ctrl)) return;
    handle_surprise_dlchange_event(p_slot);
}
