// Findings, and the checks of level that surround every call between the driver and the host.
#include "host/verifier.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/internal/kernel.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the sanitizers' names
extern "C" [[gnu::weak]] void __sanitizer_print_stack_trace();
// Being weak, these symbols are null in a build without the sanitizer, and so are tested before
// each call.
extern "C" [[gnu::weak]] void __asan_describe_address(void* address);
// NOLINTEND(bugprone-reserved-identifier)

namespace host {
namespace {

// Also reached when no system lives, and then prints nothing.
void PrintCircumstances()
{
    const internal::Kernel* const kernel = internal::RunningKernel();
    if (kernel == nullptr) {
        return;
    }
    const std::string& label = kernel->options.label;
    std::fprintf(stderr, "  in %s, at %.3f us of virtual time, with seed %" PRIu64 "%s%s\n",
                 kernel->dispatcher.Current().name,
                 std::chrono::duration<double, std::micro>(kernel->dispatcher.Now()).count(), kernel->options.seed,
                 label.empty() ? "" : ", ", label.c_str());
}

} // namespace

void Fail(const std::string& finding)
{
    // abort need not flush stdout, so output written before the finding could be lost.
    std::fflush(stdout);
    std::fprintf(stderr, "verifier: %s\n", finding.c_str());
    PrintCircumstances();
    internal::PrintStack();
    std::abort();
}

std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The first pass only measures. It uses up the argument list, which is therefore started again
    // for the second pass.
    std::string text(std::vsnprintf(nullptr, 0, format, arguments), '\0');
    va_end(arguments);

    va_start(arguments, format);
    // The extra byte is for the terminator, which lands on the one the string already has.
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

namespace internal {

void PrintStack()
{
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    }
}

void PrintOrigin(void* heapBlock)
{
    if (__asan_describe_address != nullptr) {
        __asan_describe_address(heapBlock);
    }
}

void EnterCall()
{
    TheKernel().dispatcher.Preempt();
}

// The level is checked before Preempt, so a wrong call is reported before another thread can run.
void EnterPassiveCall(const char* call)
{
    RequirePassive(call);
    EnterCall();
}

// This checks without preempting, which suits calls that must not let another thread run.
void RequirePassive(const char* call)
{
    if (CurrentTask().level != PASSIVE_LEVEL) {
        Fail(Format("%s at dispatch level", call));
    }
}

bool CallFails(const char* call)
{
    return TheKernel().frameworkFault.Strikes(call);
}

// The level and the number of locks are noted on entry, for the destructor to compare when the
// callback has returned.
CallbackScope::CallbackScope(const char* name)
    : m_name(name), m_task(CurrentTask()), m_level(m_task.level), m_locks(m_task.locks.size())
{
    ++m_task.callbackDepth;
}

CallbackScope::~CallbackScope()
{
    // Locks come before the level, so a forgotten lock is reported by its name even if the level
    // is wrong too.
    if (m_task.locks.size() > m_locks) {
        Fail(Format("%s returned holding %s", m_name, m_task.locks.back()->name.c_str()));
    }
    if (m_task.level != m_level) {
        Fail(Format("%s was called at level %d and returned at level %d", m_name, m_level, m_task.level));
    }
    --m_task.callbackDepth;
    // Actions put off during a callback run once it has ended, the latest first. With two
    // callbacks nested, an action of depth 2 runs when the inner one ends and the depth falls to
    // 1; one of depth 1 waits for the outer.
    while (!m_task.afterCallback.empty() && m_task.afterCallback.back().depth > m_task.callbackDepth) {
        m_task.afterCallback.back().action();
        m_task.afterCallback.pop_back();
    }
}

} // namespace internal
} // namespace host

// The sanitizers' findings need their seed too.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" void __asan_on_error()
{
    // A sanitizer's report does not pass through Fail, so the seed is added from here.
    host::PrintCircumstances();
}

extern "C" void __ubsan_on_report()
{
    host::PrintCircumstances();
}
// NOLINTEND(bugprone-reserved-identifier)

KIRQL KeGetCurrentIrql()
{
    return host::internal::CurrentTask().level;
}

void RtlFailFast(uint32_t code)
{
    host::Fail(code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "a list link is broken"
                                                    : host::Format("the driver stopped the system with code %u", code));
}
