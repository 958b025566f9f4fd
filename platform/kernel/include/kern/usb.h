// USB: buses and devices, hub port requests, and the mass-storage driver's
// frame: one SCSI host per device with its host lock, a command slot that
// queuecommand fills, the control thread that runs each command through
// the device's transport, and command abort.  hub_power_on and
// usb_stor_control_thread are the board build's own (drivers/usb/).
#pragma once
#include <string>
#include <vector>
#include "kern/sync.h"
#include "kern/types.h"
#include "kern/wait.h"

struct task_struct;

// ---- Buses, devices, hubs ------------------------------------------------------------------
struct usb_bus {
    int busnum = 1;
};
struct usb_device {
    std::string devpath;          // "2", or "1.3" behind a hub on root port 1
    usb_bus* bus = nullptr;
    // As a hub: the ports' power and the port requests it answered.
    unsigned long port_power = 0;           // bit n: port n powered
    std::vector<std::string> hub_requests;  // "SET_FEATURE port 1 feature 8"
};
struct usb_hub_descriptor {
    u8 bNbrPorts = 0;
    u16 wHubCharacteristics = 0;
    u8 bPwrOn2PwrGood = 0;        // power-on to power-good, in 2 ms units
};
struct usb_hub {
    usb_device* hdev = nullptr;
    usb_hub_descriptor* descriptor = nullptr;
};
constexpr int USB_PORT_FEAT_POWER = 8;
// A port request to a hub.  Fault-injectable as "usb_control_msg" (-EPIPE).
int set_port_feature(usb_device* hdev, int port1, int feature);
// Switches power on every port and waits for it to become good; returns
// the wait (also when do_delay is false and nothing is waited).
unsigned hub_power_on(usb_hub* hub, bool do_delay);

// ---- SCSI ------------------------------------------------------------------------------------
constexpr int DMA_BIDIRECTIONAL = 0;
constexpr int DMA_TO_DEVICE = 1;
constexpr int DMA_FROM_DEVICE = 2;
constexpr int DMA_NONE = 3;
constexpr int DID_OK = 0x00;
constexpr int DID_NO_CONNECT = 0x01;
constexpr int DID_BAD_TARGET = 0x04;
constexpr int DID_ABORT = 0x05;
constexpr int DID_ERROR = 0x07;
constexpr int SAM_STAT_GOOD = 0x00;
constexpr u8 TEST_UNIT_READY = 0x00;
constexpr u8 INQUIRY = 0x12;
constexpr u8 READ_10 = 0x28;
constexpr int SCSI_MLQUEUE_HOST_BUSY = 0x1055;
constexpr int SUCCESS = 0x2002;
constexpr int FAILED = 0x2003;

struct scsi_device {
    unsigned id = 0;
    unsigned lun = 0;
};
struct scsi_cmnd {
    scsi_device* device = nullptr;
    u8 cmnd[16] = {};
    int sc_data_direction = DMA_NONE;
    int result = -1;
    void (*scsi_done)(scsi_cmnd* srb) = nullptr;
    std::vector<u8> buffer;       // the data buffer
    void* priv = nullptr;         // the caller's
};
struct Scsi_Host {
    spinlock_t host_lock{"host_lock"};
};

// ---- Mass storage -----------------------------------------------------------------------------
// Device quirk flags (fflags).
constexpr unsigned long US_FL_SCM_MULT_TARG = 0x00000020;   // targets other than 0 exist
constexpr unsigned long US_FL_FIX_INQUIRY = 0x00000040;     // inquiry is answered from fixed data
// Driver state flags (dflags, changed under the host lock).
constexpr unsigned long US_FLIDX_ABORTING = 1ul << 20;
constexpr unsigned long US_FLIDX_DISCONNECTING = 1ul << 21;
constexpr unsigned long US_FLIDX_RESETTING = 1ul << 22;
constexpr unsigned long US_FLIDX_TIMED_OUT = 1ul << 23;

// Transport results.
constexpr int USB_STOR_TRANSPORT_GOOD = 0;
constexpr int USB_STOR_TRANSPORT_ERROR = 3;

struct us_data {
    struct mutex dev_mutex{"us_dev_mutex"};
    usb_device* pusb_dev = nullptr;
    Scsi_Host* host = nullptr;
    unsigned long fflags = 0;
    unsigned long dflags = 0;
    unsigned max_lun = 0;
    scsi_cmnd* srb = nullptr;     // the command being worked on (host lock)
    completion cmnd_ready;        // a command is queued
    completion notify;            // an abort has finished
    wait_queue_head_t delay_wait; // the control thread waits here to be stopped
    // The device's transport: runs the command on the wire.
    int (*transport)(scsi_cmnd* srb, us_data* us) = nullptr;
    // Cancels the transfer in flight (an abort calls it under the host lock).
    void (*stop_transport)(us_data* us) = nullptr;
    void (*proto_handler)(scsi_cmnd* srb, us_data* us) = nullptr;
    task_struct* ctl_thread = nullptr;
    void* extra = nullptr;        // the transport's
};

// Binds a storage device: makes its host and starts "usb-storage" (the
// control thread).  nullptr when the thread cannot be made.  Live devices
// are items of the inventory ("usb: storage <devpath>").
us_data* usb_stor_probe(usb_device* dev, int (*transport)(scsi_cmnd*, us_data*), unsigned long fflags = 0,
                        unsigned max_lun = 0);
// Stops the control thread and frees the device.
void usb_stor_disconnect(us_data* us);
// Queues one command: SCSI_MLQUEUE_HOST_BUSY while another is in work;
// after a disconnect it completes at once with DID_NO_CONNECT.
int usb_stor_queuecommand(us_data* us, scsi_cmnd* srb, void (*done)(scsi_cmnd*));
// The error handler's abort: SUCCESS once the control thread let go of
// srb, FAILED when srb is not the command in work.
int usb_stor_command_abort(us_data* us, scsi_cmnd* srb);
// The transparent SCSI protocol: the transport's result becomes srb->result
// (DID_ABORT << 16 when the command timed out meanwhile).
void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us);
// Fixed inquiry data for devices that need it.
void fill_inquiry_response(us_data* us, u8* data, unsigned len);
// The control thread (board build).
int usb_stor_control_thread(void* us);
