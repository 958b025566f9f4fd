// USB board changes: the activity callback registry that boardctl uses to
// blink the USB LED, and the root hub's port power wait.
#pragma once

using zenq_usb_cb_t = void (*)(int on, int port, int bus);
constexpr int ZENQ_USB_CB_SLOTS = 2;
constexpr int ZENQ_USB_CB_ACTIVITY = 1;   // the only slot in use

// NULL at boot.  The mass-storage thread calls slot 1 with (1, port, bus)
// before each command reaches the transport and with (0, port, bus) after
// it completes, the second time under the SCSI host lock with interrupts
// off: the callback must not sleep.
extern zenq_usb_cb_t zenq_usb_cbs[ZENQ_USB_CB_SLOTS];
// Exported.  -EINVAL for a type other than 1, -EBUSY while slot 1 is set.
int zenq_usb_callback_register(int type, void (*fn)(int on, int port, int bus));
int zenq_usb_callback_unregister(int type);

// Minimum wait after switching hub port power, in ms.
extern unsigned zenq_nec_rh_delay;
