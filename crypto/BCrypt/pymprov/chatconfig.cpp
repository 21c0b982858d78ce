// "CngChatConfiguration": the load-balancing table of the AES provider, refreshed from the
// service's Parameters key at every query.
#include "aes.h"

#include "pymprov.h"

// Marker, version and the nine entries with their defaults, in table order.
PYM_CHAT_CONFIGURATION PymChatConfiguration = {
    0xFFFFFFFF,
    0,
    1,
    0,
    {
        {0, PYM_CHAT_HARDWARE, 0, 36},
        {1, PYM_CHAT_HARDWARE, 0, 32768},
        {2, PYM_CHAT_HARDWARE, 0, 4096},
        {3, PYM_CHAT_HARDWARE, 0, 131072},
        {5, PYM_CHAT_HARDWARE, 0, 0},
        {0, PYM_CHAT_SOFTWARE, 0, 1},
        {1, PYM_CHAT_SOFTWARE, 0, 4096},
        {4, PYM_CHAT_SOFTWARE, 0, 1},
        {5, PYM_CHAT_SOFTWARE, 0, 512},
    },
};

#define PYM_CHAT_HARDWARE_MIN_SIZE 2 // the entry that also bounds the AES accelerator path

// The registry value of each entry.
static const PCWSTR PymChatValueNames[PYM_CHAT_ENTRIES] = {
    u"HardwareThreads",
    u"HardwareTargetSize",
    u"HardwareMinSize",
    u"HardwareMaxSize",
    u"HardwareEnableDynamicPriorities",
    u"SoftwareThreads",
    u"SoftwareTargetSize",
    u"SoftwarePreferredThreads",
    u"SoftwareMinThrottleSize",
};

VOID ReadChatConfiguration(PPYM_CHAT_CONFIGURATION Table)
{
    PAGED_CODE();

    for (ULONG i = 0; i < PYM_CHAT_ENTRIES; ++i) {
        ULONG value = 0;
        // A value that cannot be read keeps the entry's last number.
        if (!NT_SUCCESS(ReadParameterDword(PymChatValueNames[i], &value))) {
            continue;
        }
        Table->Entries[i].Value = value;
        if (i == PYM_CHAT_HARDWARE_MIN_SIZE) {
            PymHardwareMinSize = value;
        }
    }
}
