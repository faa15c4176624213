// Seccomp programs (classic BPF, in the form the kernel and bubblewrap's "--seccomp FD" take: an
// array of `struct sock_filter`) for child processes.
#pragma once

#include <sys/types.h>

#include <string>

namespace veyra::process {

// A program that refuses, with EPERM, every call that would give a file or directory one of the
// mode bits `bits` (chmod, fchmod, fchmodat, fchmodat2, open, openat, creat, mkdir, mkdirat,
// mknod, mknodat with such a mode), and with ENOSYS the calls whose modes it cannot see (openat2,
// io_uring_setup: their callers fall back on the calls above). Calls of another architecture
// than the program's own (32-bit or x32 calls) are refused with EPERM. Everything else is allowed.
// The bytes of the program.
std::string RefuseModeBits(mode_t bits);

}  // namespace veyra::process
