// Runs one WQL query through the COM calls a management client makes and prints every object's
// named properties, one object a line ("null" for a property without a value), or the failing
// call and its result.
//   hylwmi_client QUERY PROPERTY...
#include <wbemcli.h>

#include <hyl/unicode.h>

#include <cstdio>
#include <string>

namespace {

// Goes to standard output, where the tests read it in place of objects. The cast to ULONG keeps
// the result at eight hex digits; the returned 1 becomes the exit code.
int Fail(const char* Call, HRESULT Result)
{
    std::printf("%s failed 0x%08lX\n", Call, (unsigned long)(ULONG)Result);
    return 1;
}

// Expects VT_NULL or a string, the two kinds Get yields. The stored length is used, so text after
// an inner zero is kept.
std::string Narrow(const VARIANT& Value)
{
    if (Value.vt == VT_NULL) {
        return "null";
    }
    return hyl::Utf16ToUtf8(std::u16string(Value.bstrVal, SysStringLen(Value.bstrVal)));
}

// Needs COM already started on this thread, and releases what it obtained before it returns, so
// that main can end COM afterwards.
int Query(int argc, char** argv)
{
    // Comes before the locator is made, since security is set once for the process.
    HRESULT result = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(result)) {
        return Fail("CoInitializeSecurity", result);
    }
    IWbemLocator* locator = nullptr;
    result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, (LPVOID*)&locator);
    if (FAILED(result)) {
        return Fail("CoCreateInstance", result);
    }
    BSTR space = SysAllocString(u"root\\cimv2");
    IWbemServices* services = nullptr;
    result = locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(space);
    locator->Release();
    if (FAILED(result)) {
        return Fail("ConnectServer", result);
    }
    result = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(result)) {
        // From here on, a failing step has to release the services itself, as there is no
        // automatic cleanup.
        services->Release();
        return Fail("CoSetProxyBlanket", result);
    }
    BSTR language = SysAllocString(u"WQL");
    BSTR text = SysAllocString(hyl::Utf8ToUtf16(argv[1]).c_str());
    IEnumWbemClassObject* objects = nullptr;
    result = services->ExecQuery(language, text, 0, nullptr, &objects);
    SysFreeString(language);
    SysFreeString(text);
    // The enumerator already holds its objects, so the services are no longer needed, whether the
    // query worked or not.
    services->Release();
    if (FAILED(result)) {
        return Fail("ExecQuery", result);
    }
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        result = objects->Next(WBEM_INFINITE, 1, &object, &returned);
        // WBEM_S_FALSE is a success code that FAILED does not catch, so the end needs its own
        // test; with one object asked for, it means none came.
        if (result == WBEM_S_FALSE) {
            break;
        }
        if (FAILED(result)) {
            objects->Release();
            return Fail("Next", result);
        }
        std::string line;
        // The properties start at argv[2]. Without one, each object still prints an empty line.
        for (int i = 2; i < argc; i++) {
            VARIANT value;
            VariantInit(&value);
            result = object->Get(hyl::Utf8ToUtf16(argv[i]).c_str(), 0, &value, nullptr, nullptr);
            // A name the object lacks prints "missing" and does not stop the query; "null" is a
            // known property without a value.
            line += (i > 2 ? " " : "") + (SUCCEEDED(result) ? Narrow(value) : "missing");
            // Harmless after a failed Get too, because the variant was initialised first.
            VariantClear(&value);
        }
        object->Release();
        std::printf("%s\n", line.c_str());
    }
    objects->Release();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: hylwmi_client QUERY PROPERTY...\n");
        // Wrong usage exits with 2, which sets it apart from a failing call, which exits with 1.
        return 2;
    }
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result)) {
        return Fail("CoInitializeEx", result);
    }
    int exitCode = Query(argc, argv);
    // Runs on the failure paths of Query as well, since they return here.
    CoUninitialize();
    return exitCode;
}
