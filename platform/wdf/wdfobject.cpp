// Framework objects: attributes, contexts, clean-up and destroy callbacks.
#include "fx.h"

#include <cstdarg>
#include <cstdio>

// Gives framework objects their callbacks and contexts, and ends their lives. FxApplyAttributes
// stores the callbacks and allocates a zeroed context, WdfObjectGetTypedContextWorker finds that
// context by its type, and FxDeleteObject runs the callbacks before it frees the object.
// FxViolation reports misuse by a driver as a bug check, with the message cut to 255 characters.
void FxViolation(const char* Format, ...)
{
    char text[256];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof(text), Format, args);
    va_end(args);
    HylBugCheck("DRIVER_VIOLATION", 0x10D, "%s", text);
}

// Refuses unsupported attributes before it writes anything, so a failure leaves the object as it
// was.
NTSTATUS FxApplyAttributes(FxObject* Object, PWDF_OBJECT_ATTRIBUTES Attributes)
{
    if (Attributes == WDF_NO_OBJECT_ATTRIBUTES) {
        return STATUS_SUCCESS;
    }
    if (Attributes->ExecutionLevel == WdfExecutionLevelDispatch
        || Attributes->SynchronizationScope == WdfSynchronizationScopeDevice
        || Attributes->SynchronizationScope == WdfSynchronizationScopeQueue) {
        std::fprintf(stderr, "hyl: framework: dispatch-level execution and synchronisation scopes are not supported\n");
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Attributes->ParentObject != nullptr) {
        std::fprintf(stderr, "hyl: framework: parent objects are not supported\n");
        return STATUS_NOT_IMPLEMENTED;
    }
    Object->Cleanup = Attributes->EvtCleanupCallback;
    Object->Destroy = Attributes->EvtDestroyCallback;
    if (Attributes->ContextTypeInfo != nullptr) {
        // The larger size wins: an override of 64 over a type size of 40 gives 64, an override of
        // 0 gives 40.
        size_t size = Attributes->ContextSizeOverride > Attributes->ContextTypeInfo->ContextSize
            ? Attributes->ContextSizeOverride
            : Attributes->ContextTypeInfo->ContextSize;
        Object->Contexts.emplace_back(Attributes->ContextTypeInfo->UniqueType, std::vector<UCHAR>(size, 0));
    }
    return STATUS_SUCCESS;
}

void FxDeleteObject(FxObject* Object)
{
    auto* handle = static_cast<WDFOBJECT>(Object);
    // Cleanup runs before destroy, and both while the object and its contexts still exist, so they
    // may read them.
    if (Object->Cleanup != nullptr) {
        Object->Cleanup(handle);
    }
    if (Object->Destroy != nullptr) {
        Object->Destroy(handle);
    }
    delete Object;
}

// The context an object was given for the type; NULL when it has none.
HYL_PLATFORM_API PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    auto* object = static_cast<FxObject*>(Handle);
    for (auto& [type, context] : object->Contexts) {
        if (type == TypeInfo->UniqueType) {
            return context.data();
        }
    }
    return nullptr;
}
