// All the state of the running system, and what its parts share.
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>

#include "host/internal/checks.h"
#include "host/internal/dispatcher.h"
#include "host/internal/objects.h"
#include "host/system.h"

namespace host::internal {

class Pool {
public:
    explicit Pool(Statistics& statistics) : m_statistics(statistics) {}

    // Null when no real pool would have that much.
    void* Allocate(size_t bytes, uint32_t tag);
    void Free(void* block, uint32_t tag);
    void VerifyEmpty() const;

private:
    struct Block {
        size_t bytes;
        uint32_t tag;
    };

    Statistics& m_statistics;
    std::unordered_map<void*, Block> m_blocks;
};

// What the kernel has to ask of the power policy.
class PowerPolicy {
public:
    virtual void OnWakeSignal() = 0;

    // Background tasks whose requests cannot go on before the controller is started or resumed.
    virtual size_t HeldBackgroundTasks() const = 0;

protected:
    ~PowerPolicy() = default;
};

struct Kernel {
    explicit Kernel(SystemOptions systemOptions);
    ~Kernel();

    const SystemOptions options;
    Dispatcher dispatcher{options.seed, options.timeLimit};
    Statistics statistics;
    Pool pool{statistics};
    ObjectTable objects{statistics};
    Fault poolFault;
    Fault frameworkFault;
    std::optional<RegistryKey> driverKey{std::in_place};
    Trace trace;
    std::deque<Lock> locks;
    uint32_t interruptsRunning = 0;
    PowerPolicy* powerPolicy = nullptr;
};

// Null between systems.
const Kernel* RunningKernel();
Kernel& TheKernel();

inline bool Wait(const char* what, Condition condition, Duration deadline = kNever)
{
    return TheKernel().dispatcher.Wait(what, condition, deadline);
}

inline Task& CurrentTask()
{
    return TheKernel().dispatcher.Current();
}

// When a wait with this timeout, in the kernel's units, gives up. No timeout is kNever.
Duration DeadlineOf(const int64_t* timeout);

Lock& NewLock(const char* kind);
bool Acquire(Lock& lock, Duration deadline = kNever);
void Release(Lock& lock);

void VerifyNoTraceProvider();

} // namespace host::internal
