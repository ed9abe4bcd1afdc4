// The verifier's checks that every part of the host layer makes.
#pragma once

#include <string>
#include <vector>

#include "host/verifier.h"
#include "platform/kernel.h"

namespace host::internal {

struct Task;

// Each platform call begins with one of these, and another thread may run meanwhile.
void EnterCall();
void EnterPassiveCall(const char* call);

void RequirePassive(const char* call);

// Whether the framework fault strikes this call.
[[nodiscard]] bool CallFails(const char* call);

// These print only in a build with the sanitizers.
void PrintStack();
void PrintOrigin(void* heapBlock);

// Surrounds a call into the driver, which must come back at the level, and with the locks, that it
// was given.
class CallbackScope {
public:
    explicit CallbackScope(const char* name);
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ~CallbackScope();

private:
    const char* m_name;
    Task& m_task;
    KIRQL m_level;
    size_t m_locks;
};

// Calls one of the driver's optional callbacks. An absent one succeeds.
template <class Result, class... Parameters, class... Arguments>
Result CallDriver(const char* name, Result (*callback)(Parameters...), Arguments... arguments)
{
    if (callback == nullptr) {
        return Result();
    }
    EnterCall();
    const CallbackScope scope(name);
    return callback(arguments...);
}

// What the verifier knows of a spin lock or a wait lock.
struct Lock {
    std::string name;
    bool raisesLevel = false;
    const Task* holder = nullptr;
    std::vector<const Task*> waiters;
    std::vector<const Lock*> takenUnder; // the locks that have been taken while this one was held
};

} // namespace host::internal
