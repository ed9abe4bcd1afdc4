// The simulated operating system.
#pragma once

#include <memory>
#include <string>

#include "host/fault.h"
#include "host/registry.h"
#include "host/scheduler.h"
#include "host/trace.h"

namespace host {

namespace internal {
struct Kernel;
}

struct SystemOptions {
    // With 0 a thread runs until it blocks. Any other seed picks who runs at each platform call and
    // register access.
    uint64_t seed = 0;

    // A run that gets this far is reported as a hang.
    Duration timeLimit = std::chrono::seconds(120);

    // Printed with every finding, to tell one run of a sweep from the others.
    std::string label;
};

struct Statistics {
    size_t poolBytes = 0; // held now, memory objects included
    size_t poolPeakBytes = 0;
    uint64_t poolAllocations = 0;
    size_t objects = 0;      // framework objects alive
    size_t contextBytes = 0; // in the contexts of those objects
    uint64_t registerAccesses = 0;
    uint64_t wakeSignals = 0;
};

// One lives at a time, and everything else of the host layer and the board lives inside its
// lifetime. The thread that constructs it becomes its first simulated thread.
class System {
public:
    explicit System(SystemOptions options = {});
    ~System();

    // ExAllocatePool2, and the framework's calls that can fail for want of resources.
    Fault& PoolFault();
    Fault& FrameworkFault();

    // The driver's key starts out empty. Once deleted it cannot be opened, until it is asked for again.
    RegistryKey& DriverKey();
    void DeleteDriverKey();

    Trace& Tracing();

    const Statistics& Stats() const;
    void ResetPoolPeak();

private:
    std::unique_ptr<internal::Kernel> m_kernel;
};

} // namespace host
