// COM's apartment and security rules and the management queries a process makes by itself.
#include <wbemcli.h>

#include <gtest/gtest.h>

#include <hyl/machine.h>
#include <hyl/unicode.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_folder.h"

namespace {

// The one combination of arguments CoInitializeSecurity builds: no descriptor, -1 services, no
// lists and no capabilities.
HRESULT DefaultSecurity()
{
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE,
        nullptr, EOAC_NONE, nullptr);
}

// The steps depend on each other: the counts of the main thread and of the process carry over from
// one expectation to the next, so a call added or moved here changes the results below it.
TEST(Com, ApartmentsCountTheirCallsAndRefuseTheOtherKind)
{
    EXPECT_EQ(DefaultSecurity(), CO_E_NOTINITIALIZED);
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, (LPVOID*)&object),
        CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The second call of the same kind is counted as well, so this thread needs two CoUninitialize
    // calls further down.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // This refusal leaves the count at two.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // Another thread has an apartment of its own.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The main thread is still inside, so the process does not leave COM here and the security
        // state is kept.
        CoUninitialize();
    }).join();

    // Security is set once while COM is up, from any thread.
    EXPECT_EQ(DefaultSecurity(), S_OK);
    EXPECT_EQ(DefaultSecurity(), RPC_E_TOO_LATE);
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The thread has its own apartment but shares the setting the main thread made, since that
        // belongs to the process.
        EXPECT_EQ(DefaultSecurity(), RPC_E_TOO_LATE);
        CoUninitialize();
    }).join();
    CoUninitialize();
    EXPECT_EQ(DefaultSecurity(), RPC_E_TOO_LATE); // one call of this thread still holds COM
    CoUninitialize();
    EXPECT_EQ(DefaultSecurity(), CO_E_NOTINITIALIZED);

    // COM left the process: the next start sets security anew.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(DefaultSecurity(), S_OK);
    // An interface identifier in place of the class identifier names no class the machine has.
    EXPECT_EQ(CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, (LPVOID*)&object),
        REGDB_E_CLASSNOTREG);
    // Here the class is found and an object made, but the locator answers only to IUnknown and its
    // own interface.
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices, (LPVOID*)&object),
        E_NOINTERFACE);
    // Each failed creation above set the pointer to null before it returned.
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
}

// Follows one text through allocation, a shortened copy and a variant that takes the copy over.
TEST(Com, StringsCarryTheirLengthAndVariantsFreeThem)
{
    BSTR text = SysAllocString(u"ROOT\\CIMV2");
    EXPECT_EQ(SysStringLen(text), 10u);
    // The prefix holds bytes: ten characters of two bytes give 20, and the terminator is left out.
    EXPECT_EQ(reinterpret_cast<const UINT32*>(text)[-1], 20u);
    EXPECT_EQ(text[10], 0);
    // Copies the first four characters of a longer text; the comparison below reads up to the
    // terminator the allocation adds itself.
    BSTR cut = SysAllocStringLen(text, 4);
    EXPECT_EQ(std::u16string(cut), u"ROOT");
    SysFreeString(text);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    // From here the variant owns the shortened copy, so VariantClear frees it and the test must
    // not free it again.
    value.bstrVal = cut;
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
}

// Connects each test to the management namespace inside the test process, with a machine folder
// set up before COM starts and taken down after it ends.
class Wmi : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, (LPVOID*)&locator),
            S_OK);
        // The mixed case shows that the namespace is matched without regard to case.
        BSTR space = SysAllocString(u"Root\\CimV2");
        ASSERT_EQ(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &Services), WBEM_S_NO_ERROR);
        SysFreeString(space);
        // The services object does not depend on the locator, which can go as soon as the
        // connection is made.
        locator->Release();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the services are released while this thread is still inside COM.
        Services->Release();
        CoUninitialize();
        MachineFolderTest::TearDown();
    }

    // The query's result, and the named property of each object it returns ("null" without a value).
    HRESULT Query(const char16_t* Text, const char16_t* Property, std::vector<std::u16string>* Values,
        const char16_t* Language = u"WQL")
    {
        // Real BSTRs are passed, as a client would do, and freed once ExecQuery returns, since the
        // enumerator keeps only the selected objects and not the query.
        BSTR language = SysAllocString(Language);
        BSTR text = SysAllocString(Text);
        IEnumWbemClassObject* objects = nullptr;
        HRESULT result = Services->ExecQuery(language, text, 0, nullptr, &objects);
        SysFreeString(language);
        SysFreeString(text);
        if (FAILED(result)) {
            // A failed query must leave the null that ExecQuery stores before it does its work.
            EXPECT_EQ(objects, nullptr);
            return result;
        }
        IWbemClassObject* object;
        ULONG returned;
        // One object is asked for at a time, so the call after the last object returns
        // WBEM_S_FALSE with a count of zero, which is checked after the loop.
        while ((result = objects->Next(WBEM_INFINITE, 1, &object, &returned)) == WBEM_S_NO_ERROR) {
            EXPECT_EQ(returned, 1u);
            VARIANT value;
            VariantInit(&value);
            EXPECT_EQ(object->Get(Property, 0, &value, nullptr, nullptr), WBEM_S_NO_ERROR);
            Values->push_back(value.vt == VT_NULL ? u"null" : std::u16string(value.bstrVal));
            VariantClear(&value);
            // A property the object lacks is an error, unlike a property that is there without a
            // value, which reads as VT_NULL.
            EXPECT_EQ(object->Get(u"NoSuchProperty", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
            object->Release();
        }
        EXPECT_EQ(result, WBEM_S_FALSE);
        EXPECT_EQ(returned, 0u);
        objects->Release();
        return WBEM_S_NO_ERROR;
    }

    IWbemServices* Services = nullptr;
};

TEST_F(Wmi, ListsTheMachinesHotFixesAndFindsOneByItsIdentifier)
{
    std::vector<std::u16string> found;
    EXPECT_EQ(Query(u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"KB2919355\"", u"HotFixID", &found),
        WBEM_S_NO_ERROR);
    EXPECT_TRUE(found.empty()); // the machine keeps no list yet
    // The spaces around the second entry and the empty line are there on purpose: the first must
    // be trimmed and the second skipped.
    std::ofstream(hyl::MachinePath("hotfixes.txt")) << "KB2919442\n  KB2919355 \n\nKB3000850\n";
    // The second case changes the case of keywords, names and value and uses single quotes. The
    // third shows that a value must match whole, as the start of an identifier selects nothing.
    const std::vector<std::pair<const char16_t*, std::vector<std::u16string>>> cases = {
        {u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"KB2919355\"", {u"KB2919355"}},
        {u"select * from win32_quickfixengineering where hotfixid = 'kb2919355'", {u"KB2919355"}},
        {u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"KB2919\"", {}},
        {u"SELECT * FROM Win32_QuickFixEngineering", {u"KB2919442", u"KB2919355", u"KB3000850"}},
    };
    for (const auto& [query, expected] : cases) {
        found.clear();
        EXPECT_EQ(Query(query, u"HotFixID", &found), WBEM_S_NO_ERROR);
        EXPECT_EQ(found, expected);
    }
    found.clear();
    EXPECT_EQ(Query(u"SELECT * FROM Win32_QuickFixEngineering", u"Status", &found), WBEM_S_NO_ERROR);
    // The list file holds identifiers only, so Status exists on all three objects and has no
    // value.
    EXPECT_EQ(found, std::vector<std::u16string>(3, u"null"));
}

// Each refusal has its own result code, so a client can tell a bad query from a bad language, an
// unreachable provider, a wrong namespace and unwanted credentials.
TEST_F(Wmi, RefusesOtherQueriesLanguagesAndNamespaces)
{
    std::vector<std::u16string> found;
    // In order: a class not served, a column list instead of the star, a value without quotes, a
    // property the class lacks, a missing class name and a quote left open.
    for (const char16_t* query : {u"SELECT * FROM Win32_Process", u"SELECT DeviceID FROM Win32_PnPEntity",
             u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = KB1",
             u"SELECT * FROM Win32_QuickFixEngineering WHERE Caption = \"x\"", u"SELECT * FROM",
             u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"KB1"}) {
        EXPECT_EQ(Query(query, u"HotFixID", &found), WBEM_E_INVALID_QUERY) << hyl::Utf16ToUtf8(query);
    }
    // The language is checked before the query is read, so a well-formed query does not help.
    EXPECT_EQ(Query(u"SELECT * FROM Win32_QuickFixEngineering", u"HotFixID", &found, u"SQL"), WBEM_E_INVALID_QUERY_TYPE);
    // No kernel host serves this machine: the device provider cannot be reached.
    EXPECT_EQ(Query(u"SELECT * FROM Win32_PnPEntity", u"DeviceID", &found), WBEM_E_PROVIDER_FAILURE);

    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, (LPVOID*)&locator), S_OK);
    IWbemServices* other = nullptr;
    BSTR space = SysAllocString(u"ROOT\\WMI");
    EXPECT_EQ(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &other), WBEM_E_INVALID_NAMESPACE);
    SysFreeString(space);
    space = SysAllocString(u"ROOT\\CIMV2");
    // A local connection takes no user name, even when the namespace is right.
    BSTR user = SysAllocString(u"someone");
    EXPECT_EQ(locator->ConnectServer(space, user, nullptr, nullptr, 0, nullptr, nullptr, &other), WBEM_E_LOCAL_CREDENTIALS);
    EXPECT_EQ(other, nullptr);
    SysFreeString(user);
    SysFreeString(space);
    EXPECT_EQ(CoSetProxyBlanket(Services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
        S_OK);
    locator->Release();
}

} // namespace
