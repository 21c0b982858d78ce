// 16-bit counters of the session library: limits tested with a plain read, changes locked.
#include "hzinternal.h"

#include <atomic>

#define COUNTER_MAX 0x7FFF
#define COUNTER_MIN (-0x8000)

// The limit test: an unlocked read, which may race the locked changes.
static INT16 plainRead(INT16* counter)
{
    return std::atomic_ref<INT16>(*counter).load(std::memory_order_relaxed);
}

int atomicIncrement16(INT16* counter)
{
    if (counter == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (plainRead(counter) == COUNTER_MAX) {
        return HZ_FAILED;
    }
    InterlockedIncrement16(counter);
    return HZ_OK;
}

int atomicDecrement16(INT16* counter)
{
    if (counter == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (plainRead(counter) == COUNTER_MIN) {
        return HZ_FAILED;
    }
    InterlockedDecrement16(counter);
    return HZ_OK;
}

INT16 atomicRead16(INT16* counter)
{
    if (counter == NULL) {
        return COUNTER_MAX;
    }
    return InterlockedCompareExchange16(counter, 0, 0);
}
