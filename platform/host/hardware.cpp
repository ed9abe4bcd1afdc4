// Register windows, interrupts and the wake signal.
#include "host/hardware.h"

#include <sys/mman.h>
#include <vector>

#include "host/internal/kernel.h"

namespace host {

using namespace internal;

namespace {

constexpr Duration kAccessTime = std::chrono::microseconds(1);

struct Window {
    Registers& registers;
    uint32_t bytes;
    void* base;
};

// Holds borrowed pointers: each RegisterWindow enters its state when constructed and takes it out
// when destroyed.
std::vector<const Window*> gWindows;

// The access happens at the end of its microsecond, after whatever fell due in it.
template <class Operation>
auto Access(const volatile uint32_t* address, Operation operation)
{
    // Other tasks may run before the access, so the window is looked up only afterwards. The time
    // and the statistics are charged even if the address then turns out to be bad.
    Kernel& kernel = TheKernel();
    kernel.dispatcher.Preempt();
    kernel.dispatcher.Spend(kAccessTime);
    ++kernel.statistics.registerAccesses;

    const auto at = reinterpret_cast<uintptr_t>(address);
    for (const Window* window : gWindows) {
        // An address below the base wraps around to a huge offset, so one comparison checks both
        // ends. In a window of 0x100 bytes, 0xFC passes, 0x100 is outside and 0x02 is misaligned.
        const uintptr_t offset = at - reinterpret_cast<uintptr_t>(window->base);
        if (offset < window->bytes && offset % sizeof(uint32_t) == 0) {
            // Keeps other tasks out while the registers respond; an operation that blocks is a
            // finding.
            const Dispatcher::Indivisible indivisible(kernel.dispatcher);
            return operation(window->registers, static_cast<uint32_t>(offset));
        }
    }
    Fail(Format("the register address 0x%zx is misaligned or outside every window", at));
}

} // namespace

struct RegisterWindow::State : Window {};

RegisterWindow::RegisterWindow(Registers& registers, uint32_t bytes)
{
    // Reserves addresses without access rights, so a driver that dereferences the pointer directly
    // faults instead of bypassing Access.
    void* const base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        Fail("the host has no address space for a register window");
    }
    m_state = std::make_unique<State>(State{{registers, bytes, base}});
    gWindows.push_back(m_state.get());
}

RegisterWindow::~RegisterWindow()
{
    std::erase(gWindows, m_state.get());
    munmap(m_state->base, m_state->bytes);
}

void* RegisterWindow::Base() const
{
    return m_state->base;
}

struct Interrupt::State : Job {
    using Job::Job;
};

Interrupt::Interrupt(std::function<void()> routine)
    : m_state(std::make_unique<State>("the interrupt", TaskKind::Interrupt, [routine = std::move(routine)] {
          // A count shared by every Interrupt of the system, not a flag, so one routine's end does
          // not hide another that is still running.
          ++TheKernel().interruptsRunning;
          routine();
          --TheKernel().interruptsRunning;
      }))
{
}

Interrupt::~Interrupt()
{
    // Withdrawing first drops a raise whose routine has not begun, which leaves Flush no queued
    // call.
    m_state->Withdraw();
    m_state->Flush();
}

void Interrupt::Raise()
{
    m_state->Enqueue();
}

void SignalWake()
{
    Kernel& kernel = TheKernel();
    // Counted even when no power policy is there to receive the signal.
    ++kernel.statistics.wakeSignals;
    if (kernel.powerPolicy != nullptr) {
        kernel.powerPolicy->OnWakeSignal();
    }
}

} // namespace host

uint32_t READ_REGISTER_ULONG(const volatile uint32_t* address)
{
    return host::Access(address, [](host::Registers& registers, uint32_t offset) { return registers.Read(offset); });
}

void WRITE_REGISTER_ULONG(volatile uint32_t* address, uint32_t value)
{
    host::Access(address, [=](host::Registers& registers, uint32_t offset) { registers.Write(offset, value); });
}

void KeMemoryBarrier()
{
    // Issues no fence of its own; it counts as a platform call, at which another thread may run.
    host::internal::EnterCall();
}
