// A temporary machine folder with a real kernel host in it, and client processes run against it.
// The host dies with the test process, whatever becomes of the test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/types.h>

struct ClientResult {
    int ExitCode;
    std::string Output;
};

class KernelHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the image into system32\drivers and registers a kernel-driver service for it.
    void InstallDriver(const char* Service, const char* Image, DWORD Start);
    // The simulated accelerator's service (HylAccel) from Image, starting with Devices devices
    // (MAXULONG: the simulator's own default).
    void InstallAccelerator(const char* Image, DWORD Devices = MAXULONG);
    // Copies a user image (and its code file, for an image with a header file) into system32,
    // listed in the machine's signed list unless Signed is false.
    void InstallUserImage(const char* Image, bool Signed = true);
    // A REG_DWORD of the machine's memory settings, which the host reads as it starts.
    void SetMemoryManagementValue(const char16_t* Name, DWORD Value);
    void StartHost();
    // SIGTERM and wait; the host's exit code.
    int StopHost();
    // What the host logged so far.
    std::string HostLog() const;

    // Runs a program to its end, as Uid; the test client with these arguments.
    ClientResult RunProgram(const std::vector<std::string>& Command, uid_t Uid = 0);
    ClientResult RunClient(const std::vector<std::string>& Arguments, uid_t Uid = 0);
    // Runs the test client again until its output holds Line, for up to a minute: for a state
    // the machine reaches a while after the host has started. The last run's result.
    ClientResult RunClientUntil(const std::vector<std::string>& Arguments, const std::string& Line);
    // Starts the test client as Uid and waits for its first line of output, which it returns.
    pid_t StartClient(const std::vector<std::string>& Arguments, std::string* FirstLine, uid_t Uid = 0);

    // Starts a program as root with its output on a terminal (written line by line, as
    // programs write to one), whose controlling side it returns in *Terminal.
    pid_t StartOnTerminal(const std::vector<std::string>& Command, int* Terminal);

    std::string Root;
    pid_t HostPid = 0;
};
