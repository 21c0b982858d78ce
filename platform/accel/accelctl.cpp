// accelctl: changes the simulated accelerator of a running kernel host through its control device.
//   accelctl add [--comp N] [--asym N] [--sym N] [--pci-device N] [--vf]
//            (default 4, 2, 2, the simulator's PCI device number, a physical function) prints the new device
//   accelctl remove|surprise|cancel|suspend|restart DEVICE
//   accelctl fault DEVICE --entry E --status S [--count N | --always | --clear]
//   accelctl block|release DEVICE --entry E
//   accelctl id DEVICE --type comp|asym|sym --index I --value V
//   accelctl answer DEVICE --status S --size N --version N
//   accelctl ring DEVICE --size N
//   accelctl completion DEVICE --knob delay|never|status|checksum|reorder [--value V]
//            [--count N | --always | --clear]
//   accelctl status
// DEVICE is a device's number, or "machine" for the plan of entries without a service handle.
#include <windows.h>

#include <hyl/accel_control.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Returns 2 so that callers can write "return Usage()"; a request that fails gives exit code 1
// instead.
int Usage()
{
    std::fprintf(stderr,
        "usage: accelctl add [--comp N] [--asym N] [--sym N] [--pci-device N] [--vf]\n"
        "       accelctl remove|surprise|cancel|suspend|restart DEVICE\n"
        "       accelctl fault DEVICE --entry E --status S [--count N | --always | --clear]\n"
        "       accelctl block|release DEVICE --entry E\n"
        "       accelctl id DEVICE --type comp|asym|sym --index I --value V\n"
        "       accelctl answer DEVICE --status S --size N --version N\n"
        "       accelctl ring DEVICE --size N\n"
        "       accelctl completion DEVICE --knob delay|never|status|checksum|reorder [--value V]\n"
        "                [--count N | --always | --clear]\n"
        "       accelctl status\n");
    return 2;
}

// Reads all of Text as one number within Low and High, both included. Base 0 lets the prefix
// choose the base: "0x10" is 16 and "010" is 8. *Value is written only on success.
bool Number(const char* Text, long long Low, long long High, long long* Value)
{
    char* end;
    // strtoll reports overflow through errno but never resets it, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    long long value = std::strtoll(Text, &end, 0);
    // end == Text means there were no digits at all; a character left at end refuses text such as
    // "12x".
    if (errno != 0 || end == Text || *end != '\0' || value < Low || value > High) {
        return false;
    }
    *Value = value;
    return true;
}

// The command's options: "--name value" pairs and bare "--name" flags.
struct Options {
    // Keyed by the name without its dashes. A repeated option replaces the earlier one, so size()
    // counts distinct names, and the commands that compare it use that to refuse options they
    // don't know.
    std::map<std::string, std::string> Values;

    // Reads from argv[First] to the end. Only the names in Flags stand alone; any other takes the
    // next argument as its value. Names aren't checked against a command here, so an unknown one
    // is stored too.
    bool Parse(int argc, char** argv, int First, const std::vector<std::string>& Flags)
    {
        for (int i = First; i < argc; i++) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) {
                return false;
            }
            name = name.substr(2);
            bool flag = false;
            for (const std::string& f : Flags) {
                flag |= f == name;
            }
            if (flag) {
                Values[name] = "";
            } else if (i + 1 < argc) {
                // The value is taken whatever it looks like, so "--value -5" works, while "--count
                // --always" stores "--always" as the count, which Number later refuses.
                Values[name] = argv[++i];
            } else {
                return false;
            }
        }
        return true;
    }
    bool Has(const char* Name) const { return Values.count(Name) != 0; }
    // For required options: false covers a missing option as well as a malformed or out-of-range
    // one, and callers answer both with the usage text.
    bool Get(const char* Name, long long Low, long long High, long long* Value) const
    {
        auto found = Values.find(Name);
        return found != Values.end() && Number(found->second.c_str(), Low, High, Value);
    }
    bool GetOr(const char* Name, long long Default, long long Low, long long High, long long* Value) const
    {
        // The default stands in only for an absent option; one that is present but malformed still
        // fails.
        if (!Has(Name)) {
            *Value = Default;
            return true;
        }
        return Get(Name, Low, High, Value);
    }
};

bool Device(const char* Text, ULONG* Device)
{
    long long value;
    if (std::strcmp(Text, "machine") == 0) {
        *Device = HYL_ACCEL_MACHINE;
        return true;
    }
    // MAXULONG itself is refused as a device number, and the range makes the cast to ULONG
    // lossless.
    if (!Number(Text, 0, MAXULONG - 1, &value)) {
        return false;
    }
    *Device = (ULONG)value;
    return true;
}

// Opened by main before Run and closed after it; every Send goes through it.
HANDLE Control;

// The completion knobs by name, in HYL_ACCEL_COMPLETION_KNOB order.
const char* const KnobNames[HylAccelCompletionKnobs] = {"delay", "never", "status", "checksum", "reorder"};

// The count options of fault and completion: --count N (1 by default), --always or --clear.
bool Count(const Options& Given, long long* Count)
{
    // The three Has results add up as 0 or 1 each, so giving two of the options together is
    // refused. A count starts at 1, so "--count 0" is an error and turning something off takes
    // --clear, which yields 0. With --always, the default 1 read here is replaced below.
    if (Given.Has("always") + Given.Has("clear") + Given.Has("count") > 1
        || !Given.GetOr("count", 1, 1, MAXULONG - 1, Count)) {
        return false;
    }
    *Count = Given.Has("always") ? HYL_ACCEL_ALWAYS : Given.Has("clear") ? 0 : *Count;
    return true;
}

// One request to the control device; a message and FALSE when it fails.
bool Send(const char* What, ULONG Code, const void* Input, DWORD InputLength, void* Output = nullptr,
    DWORD OutputLength = 0)
{
    DWORD returned = 0;
    // The handle is opened without overlapped mode, so the call returns once the request is
    // finished, and with no OVERLAPPED it needs the address of returned. The const_cast is there
    // because the API declares its input pointer non-const.
    if (!DeviceIoControl(Control, Code, const_cast<void*>(Input), InputLength, Output, OutputLength, &returned,
            nullptr)) {
        std::fprintf(stderr, "accelctl: %s: error %lu\n", What, (unsigned long)GetLastError());
        return false;
    }
    return true;
}

const char* StateName(HYL_ACCEL_DEVICE_STATE State)
{
    switch (State) {
    case HylAccelRunning:
        return "running";
    case HylAccelSuspended:
        return "suspended";
    // Any state other than the two above is shown as removed.
    default:
        return "removed";
    }
}

void PrintCalls(const HYL_ACCEL_DEVICE_STATUS& Status)
{
    for (ULONG entry = 0; entry < ACCEL_INTERFACE_ENTRIES; entry++) {
        // Idle entries are skipped, but one that holds a call is listed even if its call count is
        // 0. A line reads, for example, "entry 12: 1 call, 1 held".
        if (Status.Calls[entry] == 0 && Status.Held[entry] == 0) {
            continue;
        }
        std::printf("  entry %lu: %llu call%s", (unsigned long)entry, (unsigned long long)Status.Calls[entry],
            Status.Calls[entry] == 1 ? "" : "s");
        if (Status.Held[entry] != 0) {
            std::printf(", %lu held", (unsigned long)Status.Held[entry]);
        }
        std::printf("\n");
    }
}

// The ring size when it is not the default, and the knobs that are on.
void PrintCompletions(const HYL_ACCEL_DEVICE_STATUS& Status)
{
    if (Status.RingSize != HYL_ACCEL_DEFAULT_RING_SIZE) {
        std::printf("  ring %lu\n", (unsigned long)Status.RingSize);
    }
    for (ULONG knob = 0; knob < HylAccelCompletionKnobs; knob++) {
        const HYL_ACCEL_KNOB_STATUS& k = Status.Knobs[knob];
        // A knob with nothing remaining is off.
        if (k.Remaining == 0) {
            continue;
        }
        std::printf("  completion %s", KnobNames[knob]);
        // Only these two knobs show their value. A delay of 50 with 3 uses remaining prints
        // "completion delay 50, 3 left".
        if (knob == HylAccelCompletionDelay || knob == HylAccelCompletionStatus) {
            std::printf(" %ld", (long)k.Value);
        }
        if (k.Remaining == HYL_ACCEL_ALWAYS) {
            std::printf(", always\n");
        } else {
            std::printf(", %lu left\n", (unsigned long)k.Remaining);
        }
    }
}

// Enumerates the devices, then queries them one by one, so the output isn't a single snapshot. A
// query that fails ends the listing with exit code 1, after the earlier devices have been printed.
int PrintStatus()
{
    HYL_ACCEL_DEVICE_LIST list = {};
    if (!Send("status", IOCTL_HYL_ACCEL_ENUMERATE, nullptr, 0, &list, sizeof list)) {
        return 1;
    }
    // The count is capped at the list's capacity, so a larger Count can't make the copy run past
    // it.
    std::vector<ULONG> devices(list.Devices, list.Devices + std::min<ULONG>(list.Count, HYL_ACCEL_LIST_CAPACITY));
    // The machine plan is queried like a device and comes last; it prints only its calls, with no
    // state, instance counts or completions.
    devices.push_back(HYL_ACCEL_MACHINE);
    for (ULONG device : devices) {
        HYL_ACCEL_DEVICE_STATUS status = {};
        if (!Send("status", IOCTL_HYL_ACCEL_QUERY, &device, sizeof device, &status, sizeof status)) {
            return 1;
        }
        if (device == HYL_ACCEL_MACHINE) {
            std::printf("machine\n");
        } else {
            std::printf("device %lu: %s, compression %u, asymmetric %u, symmetric %u\n", (unsigned long)device,
                StateName(status.State), status.Config.Compression, status.Config.Asymmetric,
                status.Config.Symmetric);
            PrintCompletions(status);
        }
        PrintCalls(status);
    }
    return 0;
}

// Handles one command and returns the exit code. "status" and "add" come first because they take
// no DEVICE; for the rest argv[2] must name one. argv[1] is read unchecked, so main has to make
// sure it exists.
int Run(int argc, char** argv)
{
    std::string command = argv[1];
    if (command == "status") {
        return argc == 2 ? PrintStatus() : Usage();
    }
    if (command == "add") {
        Options options;
        long long comp, asym, sym, pci;
        // The last test compares the number of stored names with the number of known ones present:
        // "add --comp 8 --foo 1" stores two but only one is known, so it ends in the usage text.
        // The MAXUSHORT limits keep the casts into config lossless.
        if (!options.Parse(argc, argv, 2, {"vf"}) || !options.GetOr("comp", 4, 0, MAXUSHORT, &comp)
            || !options.GetOr("asym", 2, 0, MAXUSHORT, &asym) || !options.GetOr("sym", 2, 0, MAXUSHORT, &sym)
            || !options.GetOr("pci-device", HYL_ACCEL_DEFAULT_PCI_DEVICE, 1, MAXUSHORT, &pci)
            || options.Values.size() != (size_t)(options.Has("comp") + options.Has("asym") + options.Has("sym")
                   + options.Has("pci-device") + options.Has("vf"))) {
            return Usage();
        }
        HYL_ACCEL_CONFIG config = {(USHORT)comp, (USHORT)asym, (USHORT)sym, (USHORT)pci, options.Has("vf") ? (USHORT)1 : (USHORT)0};
        ULONG device = 0;
        if (!Send("add", IOCTL_HYL_ACCEL_ADD, &config, sizeof config, &device, sizeof device)) {
            return 1;
        }
        // This number is what later commands take as DEVICE.
        std::printf("device %lu\n", (unsigned long)device);
        return 0;
    }
    ULONG device;
    if (argc < 3 || !Device(argv[2], &device)) {
        return Usage();
    }
    // These commands differ only in the event they send, so one table and one request serve them
    // all.
    const std::map<std::string, HYL_ACCEL_EVENT> events = {{"remove", HylAccelEventRemove},
        {"surprise", HylAccelEventSurpriseRemove}, {"cancel", HylAccelEventCancelRemove},
        {"suspend", HylAccelEventSuspend}, {"restart", HylAccelEventRestart}};
    auto event = events.find(command);
    if (event != events.end()) {
        // Events take no options, so anything after DEVICE is refused.
        if (argc != 3) {
            return Usage();
        }
        HYL_ACCEL_EVENT_REQUEST request = {device, (ULONG)event->second};
        if (Send(command.c_str(), IOCTL_HYL_ACCEL_EVENT, &request, sizeof request)) {
            return 0;
        }
        if (event->second == HylAccelEventRestart && GetLastError() == ERROR_BAD_COMMAND) {
            std::fprintf(stderr, "accelctl: restart: device %lu is not suspended\n", (unsigned long)device);
        }
        return 1;
    }
    Options options;
    // The same two flags are parsed for all the commands below; block, release and ring refuse
    // them through their size() test.
    if (!options.Parse(argc, argv, 3, {"always", "clear"})) {
        return Usage();
    }
    long long entry, status, count, index, value, size, version;
    if (command == "fault") {
        // The status is a signed 32-bit number, so "--status -11" is accepted. It is required even
        // with --clear.
        if (!options.Get("entry", 0, ACCEL_INTERFACE_ENTRIES - 1, &entry) || !options.Get("status", INT32_MIN, INT32_MAX, &status)
            || !Count(options, &count)) {
            return Usage();
        }
        HYL_ACCEL_FAULT_REQUEST request = {device, (ULONG)entry, (LONG)status, (ULONG)count};
        return Send("fault", IOCTL_HYL_ACCEL_FAULT, &request, sizeof request) ? 0 : 1;
    }
    if (command == "block" || command == "release") {
        // Exactly one option may be given, and Get has already shown that it is --entry.
        if (!options.Get("entry", 0, ACCEL_INTERFACE_ENTRIES - 1, &entry) || options.Values.size() != 1) {
            return Usage();
        }
        // Both commands share one request; its last field is 1 to block and 0 to release.
        HYL_ACCEL_BLOCK_REQUEST request = {device, (ULONG)entry, command == "block" ? 1u : 0u};
        return Send(command.c_str(), IOCTL_HYL_ACCEL_BLOCK, &request, sizeof request) ? 0 : 1;
    }
    if (command == "id") {
        const std::map<std::string, ACCEL_SERVICE_TYPE> types = {
            {"comp", AccelServiceCompression}, {"asym", AccelServiceAsymmetric}, {"sym", AccelServiceSymmetric}};
        // operator[] adds an entry when --type is absent, so the number of Values no longer tells
        // how many options were given.
        auto type = types.find(options.Values["type"]);
        if (type == types.end() || !options.Get("index", 0, MAXUSHORT, &index)
            || !options.Get("value", 0, MAXULONG, &value)) {
            return Usage();
        }
        HYL_ACCEL_INSTANCE_REQUEST request = {device, (ULONG)type->second, (ULONG)index, (ULONG)value};
        return Send("id", IOCTL_HYL_ACCEL_INSTANCE_ID, &request, sizeof request) ? 0 : 1;
    }
    if (command == "answer") {
        // The range takes an NTSTATUS in either form: 0xC0000001 and -1073741823 both become the
        // same 32 bits through the cast to ULONG.
        if (!options.Get("status", INT32_MIN, MAXULONG, &status) || !options.Get("size", 0, MAXUSHORT, &size)
            || !options.Get("version", 0, MAXUSHORT, &version)) {
            return Usage();
        }
        HYL_ACCEL_ANSWER_REQUEST request = {device, (NTSTATUS)(ULONG)status, (USHORT)size, (USHORT)version};
        return Send("answer", IOCTL_HYL_ACCEL_ANSWER, &request, sizeof request) ? 0 : 1;
    }
    if (command == "ring") {
        // A ring needs at least one slot, so 0 is refused here before any request is sent.
        if (!options.Get("size", 1, HYL_ACCEL_MAX_RING_SIZE, &size) || options.Values.size() != 1) {
            return Usage();
        }
        HYL_ACCEL_RING_REQUEST request = {device, (ULONG)size};
        return Send("ring", IOCTL_HYL_ACCEL_RING, &request, sizeof request) ? 0 : 1;
    }
    if (command == "completion") {
        const std::string& name = options.Values["knob"];
        // The position in KnobNames is the knob's number, so "status" gives 2. A name not found
        // gives the end of the array, which equals HylAccelCompletionKnobs and is refused below.
        ULONG knob = (ULONG)(std::find(KnobNames, KnobNames + HylAccelCompletionKnobs, name) - KnobNames);
        // The value may be left out and is then 0, since PrintCompletions shows one only for delay
        // and status.
        if (knob == HylAccelCompletionKnobs || !options.GetOr("value", 0, INT32_MIN, INT32_MAX, &value)
            || !Count(options, &count)) {
            return Usage();
        }
        HYL_ACCEL_COMPLETION_REQUEST request = {device, knob, (LONG)value, (ULONG)count};
        return Send("completion", IOCTL_HYL_ACCEL_COMPLETION, &request, sizeof request) ? 0 : 1;
    }
    // An unknown command gets here only when a valid DEVICE follows it; without one, the check on
    // argv[2] has already answered with the same text.
    return Usage();
}

} // namespace

// The exit code is 0 when the command worked, 1 when the device couldn't be opened or a request
// failed, and 2 for a bad command line.
int main(int argc, char** argv)
{
    // Checked before the device is opened, so a bare "accelctl" prints the usage text on any
    // machine. Other command line mistakes show up only once the open has succeeded.
    if (argc < 2) {
        return Usage();
    }
    Control = CreateFileW(HYL_ACCEL_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileW reports failure with this value and not with null.
    if (Control == INVALID_HANDLE_VALUE) {
        // Saved at once, because the printing below may change the thread's last error.
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            std::fprintf(stderr, "accelctl: access denied: the accelerator control device is for administrators\n");
        } else if (error == ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "accelctl: no simulated accelerator on this machine (error %lu)\n", (unsigned long)error);
        } else {
            std::fprintf(stderr, "accelctl: cannot open the accelerator control device (error %lu)\n", (unsigned long)error);
        }
        return 1;
    }
    int result = Run(argc, argv);
    // Run returns its result and never exits the process, so the handle is closed after failures
    // too.
    CloseHandle(Control);
    return result;
}
