// The kernel host's test driver: one device \Device\<service> linked as \DosDevices\<service>,
// readable by everyone and writable by SYSTEM only, which records the exits of client processes and the loads of the library it carries.
#pragma once

#include <winnt.h>
#include <devioctl.h>

#define HOST_TEST_DEVICE_TYPE 0x8124U

// SYSTEM may do anything, everyone else only read.
#define HOST_TEST_SDDL u"D:P(A;;GA;;;SY)(A;;GR;;;WD)"

// Buffered: the output is the input with every byte plus one; information = input length.
#define IOCTL_HOST_TEST_ECHO CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the output is the caller's process id (ULONG64).
#define IOCTL_HOST_TEST_IDENTITY CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Pends until its handle is closed, then ends with STATUS_CANCELLED.
#define IOCTL_HOST_TEST_PEND CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the input is a process id (ULONG64); the output is how often the process-notify
// routine was told of that process's exit (LONG).
#define IOCTL_HOST_TEST_EXITS CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the output is the load count of this image's copy of the shared library (LONG).
#define IOCTL_HOST_TEST_LOADS CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// As ECHO, for handles opened with write access.
#define IOCTL_HOST_TEST_WRITE CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x806, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Buffered: held inside the driver until RELEASE, or for as many milliseconds as a ULONG input
// gives; then writes its output buffer itself (the status of that write is what RELEASE
// returns) and ends with the whole output, 0xEE bytes.
#define IOCTL_HOST_TEST_HOLD CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the output is the number of HOLD requests inside the driver now (LONG).
#define IOCTL_HOST_TEST_HOLDING CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: lets the HOLD requests go, waits (bounded) until one has ended, and outputs the
// status of its own write to the caller's buffer (NTSTATUS).
#define IOCTL_HOST_TEST_RELEASE CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Pend as PEND does, holding what the I/O manager made for them: PEND_DIRECT its lock of the
// output (in-direct), PEND_OUT_DIRECT its write lock of the output, LOCK the driver's own lock of
// its input (neither).
#define IOCTL_HOST_TEST_PEND_DIRECT CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80A, METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_HOST_TEST_PEND_OUT_DIRECT CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80E, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_HOST_TEST_LOCK CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80B, METHOD_NEITHER, FILE_ANY_ACCESS)
// As HOLD, but its output is written by the I/O manager alone.
#define IOCTL_HOST_TEST_HOLD_BUFFERED CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)
// As HOLD, pended at once and held on a work item of its own.
#define IOCTL_HOST_TEST_HOLD_PENDED CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS)
// As ECHO, marked pending and completed before its dispatch routine returns.
#define IOCTL_HOST_TEST_ECHO_PENDED CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the input is a device name (WCHARs, no NUL); the driver opens that device and keeps
// the file until it unloads.
#define IOCTL_HOST_TEST_OPEN_DEVICE CTL_CODE(HOST_TEST_DEVICE_TYPE, 0x80D, METHOD_BUFFERED, FILE_ANY_ACCESS)
