// Error numbers as the card's kernel has them (the common ones match the
// host's; the kernel-internal ones are added here).
#pragma once
#include <cerrno>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ENOIOCTLCMD 515
#define ENOTSUPP 524

// "ENOTTY" for 25 and so on; "E?" for numbers it does not know.
const char* errno_name(int err);

// ERR_PTR / IS_ERR as the kernel has them.
template <typename T = void>
inline T* ERR_PTR(long err) { return reinterpret_cast<T*>(err); }
inline long PTR_ERR(const void* p) { return reinterpret_cast<long>(p); }
inline bool IS_ERR(const void* p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095); }
inline bool IS_ERR_OR_NULL(const void* p) { return !p || IS_ERR(p); }
