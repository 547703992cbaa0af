// SPDX-License-Identifier: Apache-2.0
#include "exec/exec_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pb::exec {

namespace {

// Builds the seccomp program that picks out exec calls, installs it, and carries the resulting
// listener descriptor between processes. The program looks at the architecture first, because the
// same call number means different things in different ABIs, then compares the number; a match
// ends in a user notification and other calls are allowed. The descriptor travels as SCM_RIGHTS
// data in a message that both the sending and the receiving side lay out with the same struct.
constexpr unsigned kX32Bit = 0x40000000;
// System call numbers by ABI; the 32-bit ones must be caught too, or an
// `int 0x80` would exec unseen.
constexpr unsigned kExecve64 = 59, kExecveat64 = 322;
// x32 calls report the same architecture value as 64-bit ones, so only this bit tells them apart:
// 520 is compared as 0x40000208.
constexpr unsigned kExecveX32 = 520 | kX32Bit, kExecveatX32 = 545 | kX32Bit;
constexpr unsigned kExecve32 = 11, kExecveat32 = 358;

constexpr sock_filter stmt(unsigned short code, unsigned k) { return {code, 0, 0, k}; }
// Offsets count from the following instruction: at 5, a `yes` of 8 lands on 5 + 1 + 8 = 14, the
// notification. Inserting an instruction shifts the offsets that jump across it.
constexpr sock_filter jumpIfEqual(unsigned k, unsigned char yes, unsigned char no) {
  return {BPF_JMP | BPF_JEQ | BPF_K, yes, no, k};
}

// Jumps are relative: each offset counts the instructions to skip.
constexpr std::array<sock_filter, 15> kProgram = {{
    /* 0 */ stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /* 1 */ jumpIfEqual(AUDIT_ARCH_X86_64, 2, 0),
    /* 2 */ jumpIfEqual(AUDIT_ARCH_I386, 7, 0),
    /* 3 */ stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 4 */ stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 5 */ jumpIfEqual(kExecve64, 8, 0),
    /* 6 */ jumpIfEqual(kExecveat64, 7, 0),
    /* 7 */ jumpIfEqual(kExecveX32, 6, 0),
    /* 8 */ jumpIfEqual(kExecveatX32, 5, 0),
    /* 9 */ stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 10 */ stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 11 */ jumpIfEqual(kExecve32, 2, 0),
    /* 12 */ jumpIfEqual(kExecveat32, 1, 0),
    /* 13 */ stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 14 */ stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
}};

}  // namespace

const sock_fprog& execTraceFilter() {
  // sock_fprog wants a non-const pointer, but the kernel only reads the instructions.
  static const sock_fprog program{static_cast<unsigned short>(kProgram.size()),
                                  const_cast<sock_filter*>(kProgram.data())};
  return program;
}

int installExecTraceFilter(const sock_fprog& program) {
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

namespace {

// One byte of payload carrying room for one descriptor; everything on the
// stack, so the child may use it between clone and exec.
struct DescriptorMessage {
  // A received length of 1 thus means a message, and 0 a closed peer.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // A copy's message would still point at the iov and control buffer of the original.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool sendDescriptor(int socket, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts for the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ssize_t n;
  // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE that could end the process.
  while ((n = ::sendmsg(socket, &m.message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

int receiveDescriptor(int socket) {
  DescriptorMessage m;
  ssize_t n;
  // Close-on-exec is set as the descriptor arrives, leaving no gap in which another thread's exec
  // could inherit it. The caller owns the descriptor returned.
  while ((n = ::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  // recvmsg shrinks msg_controllen to what arrived, so the header is null when the byte came
  // without a descriptor.
  if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

}  // namespace pb::exec
