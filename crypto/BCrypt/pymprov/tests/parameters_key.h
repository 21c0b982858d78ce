// A machine folder whose service Parameters key the test writes and deletes values in.
#pragma once

#include <cstring>
#include <vector>

#include "machine_folder.h"
#include "pymprov.h"

// Gives a test fixture helpers that store values in the service's Parameters key and take them out
// again, so that driver code reading the key finds real registry data. SetValue and DeleteValue
// each get a handle from OpenParameters, make one registry call and close it, so no handle
// outlives a helper. Dword builds the bytes that SetValue stores for a ULONG.
class ParametersKeyTest : public MachineFolderTest {
protected:
    // Writes one value into the service's Parameters key, making the keys as needed (each
    // key is created inside an existing parent, as the kernel requires).
    void SetValue(const WCHAR* Name, ULONG Type, std::vector<UCHAR> Data)
    {
        HANDLE key = OpenParameters();
        ASSERT_NE(key, nullptr);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, Type, Data.data(), (ULONG)Data.size()), STATUS_SUCCESS);
        ZwClose(key);
    }

    // The value must exist, since any status but success fails the test. A missing key is created
    // by the open, not reported.
    void DeleteValue(const WCHAR* Name)
    {
        HANDLE key = OpenParameters();
        ASSERT_NE(key, nullptr);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
        ZwClose(key);
    }

    static std::vector<UCHAR> Dword(ULONG Value)
    {
        std::vector<UCHAR> data(sizeof(Value));
        std::memcpy(data.data(), &Value, sizeof(Value));
        return data;
    }

private:
    static HANDLE OpenParameters()
    {
        static const WCHAR* const levels[] = {u"\\Registry\\Machine\\System",
            u"\\Registry\\Machine\\System\\CurrentControlSet",
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PymProvUser",
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PymProvUser\\Parameters"};
        HANDLE key = NULL;
        for (const WCHAR* level : levels) {
            // Each path is absolute, so the parent's handle is not needed to reach the next level
            // and is closed first.
            if (key != NULL) {
                ZwClose(key);
                key = NULL;
            }
            UNICODE_STRING path;
            RtlInitUnicodeString(&path, level);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            // Opens the key if it exists and otherwise creates just the last part of the path,
            // hence one call per level.
            if (ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL) !=
                STATUS_SUCCESS) {
                return NULL;
            }
        }
        return key;
    }
};
