// The kernel debugger and ETW. Writing lets no other thread run, so that a seed replays the same with
// tracing on or off.
#include "host/trace.h"

#include <cstring>

#include "host/internal/formatter.h"
#include "host/internal/kernel.h"

namespace host {

using namespace internal;

uint32_t EtwEvent::Number(size_t field) const
{
    uint32_t number = 0;
    if (field >= fields.size() || fields[field].size() != sizeof(number)) {
        Fail(Format("field %zu of event %d is no 32-bit number", field, descriptor.Id));
    }
    // The bytes are copied out because a string's data need not be aligned for a uint32_t.
    std::memcpy(&number, fields[field].data(), sizeof(number));
    return number;
}

std::string EtwEvent::Text(size_t field) const
{
    // The first NUL must also be the last byte. "ab" with its terminator passes; without one, or
    // with a second NUL in the middle, it fails.
    if (field >= fields.size() || fields[field].empty() || fields[field].find('\0') != fields[field].size() - 1) {
        Fail(Format("field %zu of event %d is no terminated string", field, descriptor.Id));
    }
    return fields[field].substr(0, fields[field].size() - 1);
}

void Trace::EnableConsumer(uint8_t level, uint64_t keywords)
{
    m_consumer = {level, keywords};
    TellProvider();
}

void Trace::DisableConsumer()
{
    m_consumer.reset();
    TellProvider();
}

void Trace::Clear()
{
    m_lines.clear();
    m_events.clear();
}

// Called whenever the consumer changes, and by Register when a consumer was there first. The
// provider's callback runs on the calling thread, before this returns.
void Trace::TellProvider() const
{
    if (!m_provider || m_provider->callback == nullptr) {
        return;
    }
    // When the consumer has gone, the callback gets a level and keywords of 0 along with the
    // disable code, so the code must be looked at first.
    const Consumer consumer = m_consumer.value_or(Consumer{});
    m_provider->callback(&m_provider->id,
                         m_consumer ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                         consumer.level, consumer.keywords, 0, nullptr, m_provider->context);
}

// The driver's side of the trace.
struct TraceSource {
    // One value is enough, as only one provider can be registered at a time. It must differ from
    // 0, which stands for no registration.
    static constexpr REGHANDLE kHandle = 0xE7E7;

    Trace& trace = TheKernel().trace;

    bool IsRegistered() const { return trace.m_provider.has_value(); }

    // A handle of 0, from a registration that failed or has ended, is harmless.
    bool Accepts(REGHANDLE handle, const char* call) const
    {
        // There are three outcomes: 0 is turned down quietly, the handle of a live registration is
        // accepted, and anything else ends the run, including the right handle after Unregister.
        if (handle != 0 && (handle != kHandle || !IsRegistered())) {
            Fail(Format("%s is given a stale registration", call));
        }
        return handle != 0;
    }

    void Register(const GUID& id, ETWENABLECALLBACK* callback, void* context) const
    {
        if (IsRegistered()) {
            Fail("a second ETW provider is registered");
        }
        // The provider is stored before it is told, since TellProvider reads it from here.
        trace.m_provider = {id, callback, context};
        if (trace.m_consumer) {
            trace.TellProvider();
        }
    }

    void Unregister() const { trace.m_provider.reset(); }

    bool Wants(const EVENT_DESCRIPTOR& event) const
    {
        // Both filters must pass. A consumer of level 4 takes events of levels 0 to 4. With
        // keywords of 0x2, an event of 0x6 passes and one of 0x4 does not, while an event without
        // keywords passes any mask.
        const auto& consumer = trace.m_consumer;
        return consumer && (consumer->level == 0 || event.Level <= consumer->level) &&
               (consumer->keywords == 0 || event.Keyword == 0 || (event.Keyword & consumer->keywords) != 0);
    }

    void Write(EtwEvent event) const { Deliver(std::move(event), trace.m_eventSink, trace.m_events); }
    void Write(DebuggerLine line) const { Deliver(std::move(line), trace.m_lineSink, trace.m_lines); }

    // The sink gets a reference to a local record, so it must copy what it wants to keep.
    template <class Record>
    static void Deliver(Record record, const std::function<void(const Record&)>& sink, std::vector<Record>& kept)
    {
        if (sink) {
            sink(record);
        } else {
            kept.push_back(std::move(record));
        }
    }
};

void internal::VerifyNoTraceProvider()
{
    if (TraceSource().IsRegistered()) {
        Fail("the ETW provider is still registered at unload");
    }
}

} // namespace host

using host::TraceSource;
using namespace host::internal;

uint32_t DbgPrintEx(uint32_t component, uint32_t importance, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatAsKernel(format, FormatWidth::Narrow, arguments);
    va_end(arguments);
    TraceSource().Write(host::DebuggerLine{component, importance, std::move(text)});
    return STATUS_SUCCESS;
}

NTSTATUS EtwRegister(const GUID* provider, ETWENABLECALLBACK* callback, void* context, REGHANDLE* handle)
{
    EnterPassiveCall(__func__);
    *handle = 0;
    // The handle is already 0 here, so a driver that ignores the failure can go on to write and
    // unregister with it.
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = TraceSource::kHandle;
    // The callback may run inside this call, so the handle is set first for any event that it
    // writes.
    TraceSource().Register(*provider, callback, context);
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE handle)
{
    EnterPassiveCall(__func__);
    const TraceSource source;
    if (!source.Accepts(handle, __func__)) {
        return STATUS_INVALID_PARAMETER;
    }
    source.Unregister();
    return STATUS_SUCCESS;
}

NTSTATUS EtwWrite(REGHANDLE handle, const EVENT_DESCRIPTOR* event, const GUID* /*activity*/, uint32_t fieldCount,
                  const EVENT_DATA_DESCRIPTOR* fields)
{
    const TraceSource source;
    // The handle is checked before the filter, so a stale one is found even when nobody listens.
    if (!source.Accepts(handle, __func__)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (source.Wants(*event)) {
        host::EtwEvent record{*event};
        for (uint32_t i = 0; i < fieldCount; ++i) {
            // The size decides how much is copied, so NULs within a field are kept. The caller's
            // buffers are needed only during the call.
            record.fields.emplace_back(static_cast<const char*>(fields[i].Ptr), fields[i].Size);
        }
        source.Write(std::move(record));
    }
    return STATUS_SUCCESS;
}
