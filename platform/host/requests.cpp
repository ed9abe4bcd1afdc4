// Requests: their buffers, their road through the queues, and file handles.
#include <algorithm>
#include <cstring>

#include "host/internal/nodes.h"

namespace host::internal {
namespace {

// Carries a request from its sender to the driver and back. Send wraps it in a Transfer, offers it
// to the child if there is one, and then to the controller if it still has no outcome. The driver
// sees only a handle, whose RequestObject leads the framework's calls back to the Transfer to
// fetch buffers, forward or complete. Completing copies buffered output to the sender, deletes the
// handle and records the outcome that Send returns. Opening a file uses a Transfer too, but goes
// straight to the create callback.
constexpr uint32_t kMethodMask = 3;

// Refers to a Transfer that lives on the sender's stack. Complete deletes this object, so the
// handle ends before the Transfer does.
struct RequestObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::Request;

    explicit RequestObject(Transfer& sent) : transfer(sent) {}

    Transfer& transfer;
};

// Leads from a queue handle back to the node that owns it, which is how forwarding learns its
// destination.
struct QueueObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::Queue;

    explicit QueueObject(Node& node) : owner(node) {}

    Node& owner;
};

struct FileObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::File;
};

struct RequestMemory : Object {
    static constexpr ObjectKind kKind = ObjectKind::Memory;
};

// The gate for the framework's calls that take a request: it resolves the handle and fails if the
// request is no longer with the driver.
Transfer& EnterRequest(WDFREQUEST request, const char* call)
{
    Transfer& transfer = Enter<RequestObject>(request, call).transfer;
    if (!transfer.IsWithDriver()) {
        Fail(Format("%s is given a request that the driver has forwarded", call));
    }
    return transfer;
}

// On failure the buffer is null and the length 0, because Transfer::Retrieve writes its results
// only when it succeeds.
NTSTATUS RetrieveBuffer(const char* call, WDFREQUEST request, bool output, size_t minimum, void** buffer,
                        size_t* length)
{
    const Transfer& transfer = EnterRequest(request, call);
    *buffer = nullptr;
    size_t bytes = 0;
    const NTSTATUS status =
        CallFails(call) ? STATUS_INSUFFICIENT_RESOURCES : transfer.Retrieve(output, minimum, *buffer, bytes);
    if (length != nullptr) {
        *length = bytes;
    }
    return status;
}

// Asks for a minimum of 0, yet an empty buffer still fails, since Retrieve refuses length 0. The
// memory object's parent is the request.
NTSTATUS RetrieveMemory(const char* call, WDFREQUEST request, bool output, WDFMEMORY* memory)
{
    void* buffer = nullptr;
    const NTSTATUS status = RetrieveBuffer(call, request, output, 0, &buffer, nullptr);
    *memory = NT_SUCCESS(status) ? Objects().Create<RequestMemory>(Objects().Find(request), nullptr).As<WDFMEMORY>()
                                 : nullptr;
    return status;
}

} // namespace

// Makes the handle, and a copy of the input where the driver must not work on the sender's memory:
// for buffered requests, and for direct ones from user mode.
Transfer::Transfer(const Request& request)
    : m_request(request), m_handle(Objects().Create<RequestObject>(nullptr, nullptr, *this).As<WDFREQUEST>())
{
    const bool buffered = Method() == METHOD_BUFFERED;
    if (buffered || (Method() != METHOD_NEITHER && request.mode == UserMode)) {
        // A buffered request uses one block for both directions, as large as the larger: 8 bytes
        // in and 20 out give 20. Output written by the driver therefore overwrites the input. For
        // a direct request only the input counts, as its output goes to the sender's own memory.
        const size_t bytes = std::max(request.input.bytes, buffered ? request.output.bytes : 0);
        // This form of make_unique zeroes the block, so output bytes that the driver leaves
        // unwritten come back as zeros, or as the input that was copied there.
        m_copy = std::make_unique<uint8_t[]>(bytes);
        std::copy_n(static_cast<const uint8_t*>(request.input.data), request.input.bytes, m_copy.get());
    }
}

uint32_t Transfer::Method() const
{
    const bool control = m_request.kind != Request::Kind::Read && m_request.kind != Request::Kind::Write;
    // The low two bits of a control code hold its transfer method, so a code ending in binary 11
    // is METHOD_NEITHER. Reads and writes carry no code and count as buffered.
    return control ? m_request.code & kMethodMask : METHOD_BUFFERED;
}

NTSTATUS Transfer::Retrieve(bool output, size_t minimum, void*& buffer, size_t& bytes) const
{
    // A write has no output to retrieve, and a read has no input.
    const bool wrongDirection = m_request.kind == (output ? Request::Kind::Write : Request::Kind::Read);
    if (wrongDirection || (Method() == METHOD_NEITHER && m_request.mode != KernelMode)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const size_t length = output ? m_request.output.bytes : m_request.input.bytes;
    // Length 0 is refused even when the minimum is 0, so success means at least one byte.
    if (length == 0 || length < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (output) {
        buffer = Method() == METHOD_BUFFERED ? m_copy.get() : m_request.output.data;
    } else {
        // A copy exists for buffered input and for direct input from user mode. Otherwise the
        // driver gets the sender's own pointer, as with METHOD_NEITHER from kernel mode.
        buffer = m_copy != nullptr ? m_copy.get() : const_cast<void*>(m_request.input.data);
    }
    bytes = length;
    return STATUS_SUCCESS;
}

// Ends the request. The output has to be copied back before the block is released, and the handle
// is unusable afterwards, so the driver can complete a request only once.
void Transfer::Complete(NTSTATUS status, size_t information)
{
    if (status == STATUS_PENDING) {
        Fail("a request is completed with STATUS_PENDING");
    }
    // A warning, unlike an error, still brings data back.
    const bool isError = static_cast<uint32_t>(status) >= static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
    // Only buffered output needs copying, as other methods let the driver write to the sender's
    // memory directly. STATUS_BUFFER_OVERFLOW, 0x80000005, lies below STATUS_UNSUCCESSFUL,
    // 0xC0000001, and so still copies. With an error, the information is recorded but not checked
    // against the output.
    if (Method() == METHOD_BUFFERED && m_request.output.bytes != 0 && !isError) {
        if (information > m_request.output.bytes) {
            Fail("a request is completed with more bytes than its output holds");
        }
        std::memcpy(m_request.output.data, m_copy.get(), information);
    }
    Objects().Delete(*Objects().Find(m_handle));
    m_copy.reset();
    m_outcome = {status, information};
    m_withDriver = false;
}

// Lists the current task among the controller's visitors for as long as the object lives.
ControllerNode::Visit::Visit(ControllerNode& controller) : m_controller(controller)
{
    m_controller.m_visitors.push_back(&CurrentTask());
}

ControllerNode::Visit::~Visit()
{
    std::vector<const Task*>& visitors = m_controller.m_visitors;
    // Looks for the task that runs the destructor, so a Visit must end on the task that began it.
    // A task with nested visits is listed several times, and each end removes one entry.
    visitors.erase(std::find(visitors.begin(), visitors.end(), &CurrentTask()));
}

// Being gone is checked first, so a device removed before it was ever started reports
// STATUS_NO_SUCH_DEVICE.
NTSTATUS ControllerNode::Refusal() const
{
    if (m_gone) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return m_state == DeviceState::Added ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

Completion ControllerNode::Send(const Request& request, ChildNode* child)
{
    EnterPassiveCall("sending a request");
    if (!NT_SUCCESS(Refusal())) {
        return {Refusal()};
    }
    // Locals are destroyed in reverse, so the transfer goes first, then the hold, and the visit
    // ends last.
    const Visit visit(*this);
    const Hold hold(*this);
    Transfer transfer(request);
    if (child != nullptr) {
        // The child is released only if the hold succeeded. If it did not, the request ends here
        // as cancelled and never reaches the controller's own Serve.
        if (NT_SUCCESS(child->HoldInD0())) {
            child->Serve(transfer);
            child->ReleaseFromD0();
        } else {
            transfer.Complete(STATUS_CANCELLED);
        }
    }
    // No outcome at this point means that the child passed the request on, or that there was no
    // child.
    if (!transfer.Outcome()) {
        Serve(transfer);
    }
    // Relies on Serve returning only once the request has an outcome.
    return *transfer.Outcome();
}

// A create does not pass the queue, and so does not wake the device.
NTSTATUS ControllerNode::Open(const GUID& interface, WDFFILEOBJECT& file)
{
    EnterPassiveCall("opening a file");
    const std::vector<GUID>& offered = setup.description.interfaces;
    // A refusing controller and an interface it does not offer look the same to the opener.
    if (!NT_SUCCESS(Refusal()) || std::find(offered.begin(), offered.end(), interface) == offered.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const Visit visit(*this);
    auto& object = Objects().Create<FileObject>(Objects().Find(device), &setup.fileAttributes);
    file = object.As<WDFFILEOBJECT>();

    NTSTATUS status = STATUS_SUCCESS;
    if (setup.files.EvtDeviceFileCreate != nullptr) {
        // A create has no buffers, and the default kind with code 0 makes it an empty buffered
        // request.
        const Request create{.mode = UserMode};
        Transfer transfer(create);
        transfer.HandToDriver(nullptr, [&](WDFREQUEST request) {
            CallDriver("EvtDeviceFileCreate", setup.files.EvtDeviceFileCreate, device, request, file);
        });
        // The outcome is read without a check, so the driver must have completed the create by
        // now.
        status = transfer.Outcome()->status;
    }
    // Only a file that the driver accepted is listed. A rejected one is deleted without the
    // cleanup and close callbacks.
    if (NT_SUCCESS(status)) {
        m_files.push_back(file);
    } else {
        Objects().Delete(object);
    }
    return status;
}

void ControllerNode::Close(WDFFILEOBJECT file)
{
    // Taking the file off the list first makes a second close do nothing, and IsOpen already says
    // no while the callbacks run.
    if (std::erase(m_files, file) == 0) {
        return;
    }
    const Visit visit(*this);
    // Cleanup comes before close, and the object is deleted after both because each callback is
    // handed its handle.
    CallDriver("EvtFileCleanup", setup.files.EvtFileCleanup, file);
    CallDriver("EvtFileClose", setup.files.EvtFileClose, file);
    Objects().Delete(*Objects().Find(file));
}

bool ControllerNode::IsOpen(WDFFILEOBJECT file) const
{
    return std::find(m_files.begin(), m_files.end(), file) != m_files.end();
}

} // namespace host::internal

using namespace host::internal;

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue)
{
    Node& node = EnterNode(device, __func__);
    if (!config->DefaultQueue || config->PowerManaged == WdfFalse || node.setup.queue != nullptr) {
        host::Fail("WdfIoQueueCreate: a device has one queue here, the default one, and it is power-managed");
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The configuration is copied, so the driver's structure need not outlive the call.
    node.setup.queueConfig = *config;
    node.setup.queue = Objects().Create<QueueObject>(Objects().Find(device), attributes, node).As<WDFQUEUE>();
    if (queue != nullptr) {
        *queue = node.setup.queue;
    }
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue)
{
    return Enter<QueueObject>(queue, __func__).owner.device;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request)
{
    const Node* const owner = EnterRequest(request, __func__).QueueOwner();
    // Null when the request has no queue owner.
    return owner != nullptr ? owner->setup.queue : nullptr;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request)
{
    return EnterRequest(request, __func__).Sent().mode;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length)
{
    return RetrieveBuffer(__func__, request, false, minimum, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length)
{
    return RetrieveBuffer(__func__, request, true, minimum, buffer, length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return RetrieveMemory(__func__, request, false, memory);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return RetrieveMemory(__func__, request, true, memory);
}

NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST request, WDFQUEUE parentQueue,
                                                const WDF_REQUEST_FORWARD_OPTIONS* options)
{
    const Node& destination = Enter<QueueObject>(parentQueue, __func__).owner;
    Transfer& transfer = EnterRequest(request, __func__);
    // Only send-and-forget is accepted; no options at all counts as a wrong parameter.
    if (options == nullptr || options->Flags != WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET) {
        return STATUS_INVALID_PARAMETER;
    }
    const Node* const source = transfer.QueueOwner();
    // The node must have declared that it forwards, and the destination must belong to its direct
    // parent. The null check comes first because the later conditions dereference the source.
    if (source == nullptr || !source->setup.forwardsToParent ||
        Objects().Find(source->device)->parent->handle != destination.device) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every failure above returns before this, so the request stays with the driver, which still
    // has to complete it.
    transfer.Forward();
    return STATUS_SUCCESS;
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status)
{
    EnterRequest(request, __func__).Complete(status);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, uintptr_t information)
{
    EnterRequest(request, __func__).Complete(status, information);
}
