// Hub port power.  The card's root hub needs longer than the usual 100 ms
// before its ports' power is good.
#include <algorithm>

#include "board/zenq_usb.h"
#include "kern/time.h"
#include "kern/usb.h"

unsigned zenq_nec_rh_delay = 300;

unsigned hub_power_on(usb_hub* hub, bool do_delay) {
    unsigned pgood_delay = unsigned(hub->descriptor->bPwrOn2PwrGood) * 2;
    for (int port1 = 1; port1 <= hub->descriptor->bNbrPorts; port1++)
        set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    unsigned delay = std::max(pgood_delay, zenq_nec_rh_delay);
    if (do_delay) msleep(delay);
    return delay;
}
