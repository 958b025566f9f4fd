// The reboot system call and the kernel's restart, halt and power-off
// paths.  Each ends the machine (MachineStop): the restart through the
// board's ppc_md.restart, as on the card.
#pragma once
#include "kern/types.h"

constexpr u32 LINUX_REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 LINUX_REBOOT_MAGIC2 = 672274793;
constexpr u32 LINUX_REBOOT_MAGIC2A = 85072278;
constexpr u32 LINUX_REBOOT_MAGIC2B = 369367448;
constexpr u32 LINUX_REBOOT_MAGIC2C = 537993216;
constexpr u32 LINUX_REBOOT_CMD_RESTART = 0x01234567;
constexpr u32 LINUX_REBOOT_CMD_HALT = 0xCDEF0123;
constexpr u32 LINUX_REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr u32 LINUX_REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr u32 LINUX_REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr u32 LINUX_REBOOT_CMD_RESTART2 = 0xA1B2C3D4;

// reboot(2) of the calling task: -EPERM without CAP_SYS_BOOT, -EINVAL for
// bad magic numbers or an unknown command, -EFAULT for an unreadable
// RESTART2 argument (a string of at most 255 bytes); 0 for CAD_ON/CAD_OFF.
// The restart, halt and power-off commands do not return.
long sys_reboot(u32 magic1, u32 magic2, u32 cmd, uaddr_t arg);
// The reboot notifiers, then the machine's own path.  cmd may be nullptr.
[[noreturn]] void kernel_restart(char* cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
// Whether ctrl-alt-del reboots at once (CAD_ON) or signals init (CAD_OFF).
bool reboot_cad_enabled();
