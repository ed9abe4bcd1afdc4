// The controller's public face.
#include "host/controller.h"

#include "host/internal/nodes.h"

namespace host {

using namespace internal;

namespace {

class File final : public Target {
public:
    File(ControllerNode& controller, WDFFILEOBJECT handle) : m_controller(controller), m_handle(handle) {}
    ~File() override { m_controller.Close(m_handle); }

    Completion Send(const Request& request) override
    {
        // Checked on each request, since removal closes the handle while this object lives on.
        return m_controller.IsOpen(m_handle) ? m_controller.Send(request, nullptr) : Completion{STATUS_NO_SUCH_DEVICE};
    }

private:
    ControllerNode& m_controller;
    WDFFILEOBJECT m_handle;
};

} // namespace

Controller::Controller(ParentDriver& parent, AcpiDriver& acpi) : m_node(std::make_unique<ControllerNode>(parent, acpi))
{
}

Controller::~Controller()
{
    Unload();
}

NTSTATUS Controller::Load(DRIVER_INITIALIZE* entry)
{
    return m_node->Load(entry);
}

void Controller::Unload()
{
    m_node->Unload();
}

NTSTATUS Controller::Add()
{
    return m_node->Add();
}

NTSTATUS Controller::Start()
{
    return m_node->Start();
}

NTSTATUS Controller::Stop()
{
    return m_node->Stop();
}

NTSTATUS Controller::Restart()
{
    // A stop that fails is returned as it is, and no start is tried.
    const NTSTATUS status = Stop();
    return NT_SUCCESS(status) ? Start() : status;
}

NTSTATUS Controller::Remove()
{
    return m_node->Remove();
}

void Controller::SurpriseRemove()
{
    m_node->SurpriseRemove();
}

NTSTATUS Controller::SleepSystem(POWER_ACTION action, WDF_POWER_DEVICE_STATE target)
{
    return m_node->SleepSystem(action, target);
}

NTSTATUS Controller::ResumeSystem()
{
    return m_node->ResumeSystem();
}

NTSTATUS Controller::HoldInD0()
{
    // Counted before the state is looked at, and kept whatever comes back, so a hold on a device
    // that is not running applies once it starts. A child's hold differs: it undoes itself on
    // failure.
    m_node->AddHold();
    return m_node->IsRunning() ? m_node->AwaitD0() : STATUS_PENDING;
}

void Controller::ReleaseFromD0()
{
    m_node->DropHold();
}

void Controller::RefuseWakeFromS0()
{
    m_node->canWakeFromS0 = false;
}

DeviceState Controller::State() const
{
    return m_node->State();
}

const PowerStatus& Controller::Power() const
{
    return m_node->power;
}

// The reference leads into the node's setup, which WdfDeviceCreate overwrites, so its content
// changes when a device is added again.
const DeviceDescription& Controller::Description() const
{
    return m_node->setup.description;
}

// A snapshot: a child removed later stays in the returned vector, and the pointers remain the
// node's property.
std::vector<Child*> Controller::Children() const
{
    std::vector<Child*> present;
    for (ChildNode* child : m_node->AllChildren()) {
        if (child->IsPresent()) {
            present.push_back(child);
        }
    }
    return present;
}

// An empty function turns the notices off, as ChildNode::Tell tests for it.
void Controller::SetChildListener(std::function<void(Child&, ChildEvent)> listener)
{
    m_node->childListener = std::move(listener);
}

Completion Controller::Send(const Request& request)
{
    return m_node->Send(request, nullptr);
}

NTSTATUS Controller::Open(const GUID& interface, std::unique_ptr<Target>& file)
{
    WDFFILEOBJECT handle = nullptr;
    const NTSTATUS status = m_node->Open(interface, handle);
    // On failure the caller's pointer becomes null. A File that was already in it is closed by the
    // assignment, after the new handle has been opened.
    file = NT_SUCCESS(status) ? std::make_unique<File>(*m_node, handle) : nullptr;
    return status;
}

} // namespace host
