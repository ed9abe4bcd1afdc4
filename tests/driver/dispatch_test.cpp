// The roads by which a request reaches the controller, and who may send what.
#include "fixture.h"
#include "oruidentifiers.h"

namespace {

// Each test gets one codec on link 0 and the four targets a request can be sent to: the
// controller, a file opened on its interface, and the two child devices. The raw pointers own
// nothing and stay null until SetUp has run to its end.
class Dispatch : public EveryBoard {
protected:
    void SetUp() override
    {
        // This must precede the boot, whose enumeration decides on the children. With it the lone
        // codec yields two child devices, where the enumeration tests count one without it.
        machine.SetControllerProperty("qor-sdw-aggregation-master-id", 0);
        ASSERT_OK(BootAndHold());
        ASSERT_OK(machine.controller.Open(GUID_DEVINTERFACE_KELT, file));
        // A failure here ends SetUp and skips the test body, so the indexing below never meets a
        // shorter list.
        ASSERT_EQ(machine.controller.Children().size(), 2U);

        peripheral = &codec.Driver().Device();
        const std::vector<host::Child*> children = machine.controller.Children();
        // The order of the children is not relied on: if the codec's device is at 0 the aggregator
        // is taken from 1, otherwise from 0.
        aggregator = children[children[0] == peripheral ? 1 : 0];
    }

    std::vector<host::Target*> Roads() { return {&machine.controller, file.get(), peripheral, aggregator}; }

    // The initialiser runs at construction, so the codec is on the link before SetUp boots the
    // machine.
    Codec& codec = machine.AddCodec(0);
    std::unique_ptr<host::Target> file;
    host::Target* peripheral = nullptr;
    host::Target* aggregator = nullptr;
};
ON_EVERY_BOARD(Dispatch);

TEST_P(Dispatch, OnlyAPeripheralsOwnRoadBringsItsContext)
{
    for (host::Target* road : Roads()) {
        const uint32_t offered = 1;
        uint32_t version = 0;
        EXPECT_OK(road->DeviceControl(0x80612002, In(offered), Out(version)).status);
        EXPECT_EQ(version, 1U);

        KELT_REGISTER_LIST list{.Size = sizeof(list), .Count = 1, .Entries = {{.Address = 0x2000}}};
        // Counted after the version request, so that the difference covers the register request
        // alone: one command by the peripheral's road, none by the other three.
        const uint64_t commands = machine.board.CommandCount();
        const NTSTATUS status = road->DeviceControl(0x61001B, In(list), Out(list)).status;
        EXPECT_EQ(NT_SUCCESS(status), road == peripheral);
        EXPECT_EQ(machine.board.CommandCount() - commands, road == peripheral ? 1U : 0U);
    }
}

TEST_P(Dispatch, StreamingRequestsAreDeniedToUserModeOnEveryRoad)
{
    std::vector<uint32_t> codes = {0x61015E, 0x610162, 0x610166, 0x61016A, 0x61016E, 0x610172};
    // A step of 4 moves the function number by one and leaves the method bits alone. The loop adds
    // ten codes to the six above; the next one, 0x8061202E, has no handler and is tested below.
    for (uint32_t code = 0x80612006; code <= 0x8061202A; code += 4) {
        codes.push_back(code);
    }

    const std::array<uint8_t, 256> input{};
    std::array<uint8_t, 256> output{};
    for (host::Target* road : Roads()) {
        for (const uint32_t code : codes) {
            SCOPED_TRACE(testing::Message() << std::hex << code);
            const host::Completion user = road->DeviceControl(code, In(input), Out(output), UserMode);
            EXPECT_STATUS(user.status, STATUS_ACCESS_DENIED);
            EXPECT_EQ(user.information, 0U);
            // Without buffers a kernel request may well fail, so any status but the denial will
            // do.
            EXPECT_NE(road->DeviceControl(code, {}, {}, KernelMode).status, STATUS_ACCESS_DENIED);
        }
        // The same caller gets the version by the same road, which shows that the denial hangs on
        // the code.
        EXPECT_OK(road->DeviceControl(0x80612002, In(input), Out(output), UserMode).status);
    }
}

TEST_P(Dispatch, CodesWithoutAHandlerSucceedOrAreRefusedWithoutAnyEffect)
{
    // Success is no sign of work here: five of these codes report it, yet return no bytes and
    // touch no register.
    const struct {
        uint32_t code;
        NTSTATUS status;
        const char* message;
    } kCases[] = {
        {0x0061006B, STATUS_SUCCESS, "IOCTL_SOUNDWIRE_VENDOR_SPECIFIC is NOT handled currently"},
        {0x80613C06, STATUS_SUCCESS, "IOCTL:UNKNOWN IOCTL"},
        {0x80613C12, STATUS_SUCCESS, "IOCTL:IOCTL_QOR_SDW_SEND_PING"},
        {0x80613C26, STATUS_SUCCESS, "IOCTL:IOCTL_QOR_SDW_READ_AUDIOCONTROLS"},
        {0x80613C2A, STATUS_SUCCESS, "IOCTL:IOCTL_QOR_SDW_WRITE_AUDIOCONTROLS"},
        {0x00610083, STATUS_NOT_SUPPORTED, "SDCA IOCTL UNKNOWN (0x610083)"},
        {0x8061202E, STATUS_NOT_SUPPORTED, "SDCA IOCTL UNKNOWN (0x8061202E)"},
    };
    const uint64_t accesses = machine.board.RegisterAccesses();
    for (const auto& test : kCases) {
        Messages messages(machine);
        const host::Completion completion = file->DeviceControl(test.code);
        EXPECT_STATUS(completion.status, test.status) << test.message;
        EXPECT_EQ(completion.information, 0U);
        EXPECT_TRUE(messages.Contain(test.message)) << test.message;
    }
    EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
}

TEST_P(Dispatch, InternalRequestsReadsAndWritesDoNoWork)
{
    EXPECT_OK(machine.controller.InternalDeviceControl(0x610007).status);
    EXPECT_OK(machine.controller.InternalDeviceControl(0x61004B).status);
    for (const uint32_t code : {0x610003, 0x610008, 0x61004F}) {
        EXPECT_STATUS(machine.controller.InternalDeviceControl(code).status, STATUS_NOT_SUPPORTED);
    }
    // The controller accepts this very code, while the child fails it, and with another status
    // than the controller gives to codes it does not know.
    EXPECT_STATUS(peripheral->InternalDeviceControl(0x610007).status, STATUS_UNSUCCESSFUL);

    std::array<uint8_t, 5> bytes{};
    const host::Completion written = file->Write(In(bytes), UserMode);
    const host::Completion read = file->Read(Out(bytes), UserMode);
    // A write claims all 5 bytes as taken, and a read succeeds with none.
    EXPECT_EQ(std::tuple(written.status, written.information), std::tuple(STATUS_SUCCESS, 5U));
    EXPECT_EQ(std::tuple(read.status, read.information), std::tuple(STATUS_SUCCESS, 0U));
}

TEST_P(Dispatch, ARequestWaitsAMillisecondForAnAbsentPeripheral)
{
    codec.Hardware().Unplug();
    machine.RunFor(1ms);
    Messages messages(machine);

    // Taken after the millisecond above, so only the write's own wait is measured: 1.5 ms would
    // pass, 2 ms would not.
    const host::Duration start = host::Now();
    EXPECT_STATUS(codec.Driver().WriteRegister(0x2000, 1), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Ge(1ms), testing::Lt(2ms)));
    EXPECT_TRUE(messages.Contain("Can't process IOCTL:IOCTL_SOUNDWIRE_WRITE_REGISTERS. Peripheral Device is"));

    // The wait does not hold up the enumeration that it waits for.
    codec.Hardware().Plug();
    // No time is run after the plugging, so the write itself must last until the peripheral is
    // back. The value differs from the refused 1, so the peek can tell which write arrived.
    EXPECT_OK(codec.Driver().WriteRegister(0x2000, 2));
    EXPECT_EQ(codec.Hardware().Peek(0x2000), 2);
}

} // namespace
