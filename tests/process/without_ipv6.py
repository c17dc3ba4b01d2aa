"""Runs a command as on a kernel without IPv6: a seccomp filter makes every
socket(AF_INET6, ...) fail with EAFNOSUPPORT, for the command and whatever it
starts. Usage: without_ipv6.py PROGRAM [ARGS...]. Exits 77 where the filter
cannot be built (an architecture it does not know)."""

import ctypes
import os
import platform
import struct
import sys

# (audit architecture, number of the socket system call)
ARCHES = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}

AF_INET6 = 10
EAFNOSUPPORT = 97
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
RET_ALLOW = 0x7FFF0000
RET_ERRNO = 0x00050000
LD_ABS = 0x20  # BPF_LD | BPF_W | BPF_ABS
JEQ = 0x15     # BPF_JMP | BPF_JEQ | BPF_K
RET = 0x06     # BPF_RET | BPF_K


def supported():
    return platform.machine() in ARCHES


def install():
    arch, nr_socket = ARCHES[platform.machine()]
    # struct seccomp_data: nr at 0, arch at 4, args[0] at 16 (its low half on
    # a little-endian machine).
    program = [
        (LD_ABS, 0, 0, 4),
        (JEQ, 0, 4, arch),
        (LD_ABS, 0, 0, 0),
        (JEQ, 0, 2, nr_socket),
        (LD_ABS, 0, 0, 16),
        (JEQ, 1, 0, AF_INET6),
        (RET, 0, 0, RET_ALLOW),
        (RET, 0, 0, RET_ERRNO | EAFNOSUPPORT),
    ]
    code = b"".join(struct.pack("HBBI", *op) for op in program)
    buffer = ctypes.create_string_buffer(code, len(code))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Program(len(program), ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


if __name__ == "__main__":
    if not supported():
        sys.exit(77)
    install()
    os.execvp(sys.argv[1], sys.argv[1:])
