/*
 * Builds a classic BPF program, returned as raw bytes, that judges system calls. It checks the
 * architecture, loads the call number and compares it with two tables in turn: calls with a mode
 * among their arguments, and calls whose modes a filter cannot read. A matching entry gives the
 * verdict at once; a number in neither table reaches the final allow.
 */
#include "platform/process/seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace veyra::process {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp program knows x86-64 and AArch64"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a mode is the low word of its argument");

// Numbered alike on every architecture; older headers lack it.
constexpr int kFchmodat2 = 452;

// A call and which of its arguments (from 0) is the mode it gives.
struct ModeCall {
  int nr;
  int arg;
};

constexpr ModeCall kModeCalls[] = {
#ifdef __NR_chmod
    {__NR_chmod, 1},
#endif
#ifdef __NR_open
    {__NR_open, 2},
#endif
#ifdef __NR_creat
    {__NR_creat, 1},
#endif
#ifdef __NR_mkdir
    {__NR_mkdir, 1},
#endif
#ifdef __NR_mknod
    {__NR_mknod, 1},
#endif
    {__NR_fchmod, 1}, {__NR_fchmodat, 2}, {kFchmodat2, 2},
    {__NR_openat, 3}, {__NR_mkdirat, 2},  {__NR_mknodat, 2},
};

// openat2 has its mode in a struct behind a pointer, which a filter cannot follow; io_uring
// requests open files without a system call of their own.
constexpr int kUnseen[] = {__NR_openat2, __NR_io_uring_setup};

sock_filter Statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) {
  return BPF_JUMP(code, k, yes, no);
}

}  // namespace

std::string RefuseModeBits(mode_t bits) {
  const uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  const uint32_t unseen = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  std::vector<sock_filter> p;
  // Checked before the number, since one number can mean different calls on different
  // architectures.
  p.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.push_back(Statement(BPF_RET | BPF_K, refuse));
  p.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // x32 calls come with the architecture of x86-64 and this bit in their number.
  p.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1));
  p.push_back(Statement(BPF_RET | BPF_K, refuse));
#endif
  for (const ModeCall& call : kModeCalls) {
    // Not this call: on to the next one, five steps further.
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.nr), 0, 4));
    // Arguments are 8 bytes each from offset 16, so openat's mode, argument 3, is read at 40.
    p.push_back(Statement(BPF_LD | BPF_W | BPF_ABS,
                          static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * call.arg)));
    // With bits 06000, a mode of 02755 leaves 02000 and runs into the refusal; 0755 leaves 0 and
    // skips it.
    p.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, static_cast<uint32_t>(bits), 0, 1));
    p.push_back(Statement(BPF_RET | BPF_K, refuse));
    // The block must end here: the accumulator now holds the mode, which the next block would
    // compare as a call number.
    p.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  for (int nr : kUnseen) {
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    p.push_back(Statement(BPF_RET | BPF_K, unseen));
  }
  p.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return std::string(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(sock_filter));
}

}  // namespace veyra::process
