// The life of a system.
#include "host/system.h"

#include "host/internal/kernel.h"

namespace host {
namespace internal {
namespace {

Kernel* gKernel = nullptr;

} // namespace

Kernel::Kernel(SystemOptions systemOptions) : options(std::move(systemOptions))
{
    if (gKernel != nullptr) {
        Fail("a second system is created while one lives");
    }
    gKernel = this;
}

Kernel::~Kernel()
{
    if (powerPolicy != nullptr) {
        Fail("the system ends before its controller");
    }
    // The wait comes before the pool check, since a thread still running may hold memory. gKernel
    // stays set until both are done, so those threads can still reach the kernel.
    dispatcher.Wait("the other threads to end", [this] { return dispatcher.OtherTasks() == 0; });
    pool.VerifyEmpty();
    gKernel = nullptr;
}

// Null when no system lives. Failure reports use this one, because TheKernel would itself fail and
// report again.
const Kernel* RunningKernel()
{
    return gKernel;
}

Kernel& TheKernel()
{
    if (gKernel == nullptr) {
        Fail("the host layer is used while no system lives");
    }
    return *gKernel;
}

} // namespace internal

System::System(SystemOptions options) : m_kernel(std::make_unique<internal::Kernel>(std::move(options))) {}

System::~System() = default;

Fault& System::PoolFault()
{
    return m_kernel->poolFault;
}

Fault& System::FrameworkFault()
{
    return m_kernel->frameworkFault;
}

// The first call creates the key, and later calls return the same one until DeleteDriverKey, which
// leaves earlier references dangling.
RegistryKey& System::DriverKey()
{
    return m_kernel->driverKey ? *m_kernel->driverKey : m_kernel->driverKey.emplace();
}

void System::DeleteDriverKey()
{
    m_kernel->driverKey.reset();
}

Trace& System::Tracing()
{
    return m_kernel->trace;
}

const Statistics& System::Stats() const
{
    return m_kernel->statistics;
}

void System::ResetPoolPeak()
{
    // The peak falls to what is held now, not to 0, so it is never below the current use.
    m_kernel->statistics.poolPeakBytes = m_kernel->statistics.poolBytes;
}

} // namespace host
