// The hot-plug controller's interrupt with the card's data-link events,
// and the data-link status of a slot's port.
#include "kern/pciehp.h"
#include "kern/printk.h"

namespace {
// The driver's five events plus the data-link-layer state change.
constexpr u16 slot_events = PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC | PCI_EXP_SLTSTA_PDC |
                            PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_DLLSC;
static_assert(slot_events == 0x11F);
}  // namespace

int pciehp_handle_datalinkstate_change(slot* p_slot);

int pciehp_get_datalink_status(slot* p_slot) {
    controller* ctrl = p_slot->ctrl;
    u16 sta = 0;
    // Read only to see that the port answers.
    if (int rc = pciehp_readw(ctrl, PCI_EXP_SLTSTA, &sta)) {
        ctrl_err(ctrl, "%s: Cannot read SLOTSTATUS register\n", "pciehp_get_datalink_status");
        // A port that does not answer has no link to report: taking the
        // error for "active" would bring a slot up that cannot be reached.
        (void)rc;
        return 0;
    }
    u16 lnk = 0;
    if (pciehp_readw(ctrl, PCI_EXP_LNKSTA, &lnk)) return 0;
    return (lnk & PCI_EXP_LNKSTA_DLLLA) ? 1 : 0;
}

irqreturn_t pcie_isr(int, void* dev_id) {
    auto* ctrl = static_cast<controller*>(dev_id);
    slot* p_slot = ctrl->slot_rec;
    // Collect and clear until no new event is latched.
    u16 intr_loc = 0, detected = 0;
    do {
        if (pciehp_readw(ctrl, PCI_EXP_SLTSTA, &detected)) {
            ctrl_err(ctrl, "%s: Cannot read SLOTSTATUS\n", "pcie_isr");
            return IRQ_NONE;
        }
        detected &= slot_events;
        detected &= u16(~intr_loc);
        intr_loc |= detected;
        if (!intr_loc) return IRQ_NONE;
        if (detected && pciehp_writew(ctrl, PCI_EXP_SLTSTA, intr_loc)) {
            ctrl_err(ctrl, "%s: Cannot write to SLOTSTATUS\n", "pcie_isr");
            return IRQ_NONE;
        }
    } while (detected);
    ctrl_dbg(ctrl, "%s: intr_loc %x\n", "pcie_isr", intr_loc);

    if (intr_loc & PCI_EXP_SLTSTA_CC) {
        ctrl->cmd_busy = false;
        wake_up(&ctrl->queue);
    }
    if (!(intr_loc & u16(~PCI_EXP_SLTSTA_CC))) return IRQ_HANDLED;

    if (intr_loc & PCI_EXP_SLTSTA_MRLSC) pciehp_handle_switch_change(p_slot);
    if (intr_loc & PCI_EXP_SLTSTA_ABP) pciehp_handle_attention_button(p_slot);
    if (intr_loc & PCI_EXP_SLTSTA_PDC) {
        printk(KERN_INFO "PDC handled for - slot %s\n", slot_name(p_slot));
        pciehp_handle_presence_change(p_slot);
    }
    if (intr_loc & PCI_EXP_SLTSTA_DLLSC) {
        printk(KERN_INFO "DLLSC handled for - slot %s\n", slot_name(p_slot));
        pciehp_handle_datalinkstate_change(p_slot);
    }
    if ((intr_loc & PCI_EXP_SLTSTA_PFD) && !ctrl->power_fault_detected) {
        ctrl->power_fault_detected = true;
        pciehp_handle_power_fault(p_slot);
    }
    return IRQ_HANDLED;
}
