// The register-level operations that are the same on every generation but for where the registers are.
#pragma once

#include <optional>

#include "common/kelt_commonregisters.h"
#include "kelt_hw.h"

// The data lanes that a run of pin configurations gives each link; 0 leaves the link out.
struct PinSelection {
    uint8_t FirstPinConfig;
    uint8_t LastPinConfig;
    uint8_t Lanes[kMaxLinks];
};

// A bus clock that the managers can make.
struct BusClock {
    uint32_t Divider;
    bool Is3072Family; // derived from 49.152 MHz rather than from 48 MHz

    static std::optional<BusClock> Of(uint32_t frequency);
};

// Where generations part ways inside the shared sequences. Each message is given the link first.
struct ManagerHabits {
    uint32_t ResponseLogLevel;
    bool AbandonsCorbReset; // a reset that is not acknowledged stays requested
    uint32_t BusResetKeptBits;
    const char* BusResetTimedOut;
    const char* RestartingClock;
    const char* ClockResumed;
    const char* ClockNotResumed;
    const char* StateChanged; // and the two state-change words
};

// A wait on the command status makes this many reads beyond its budget.
inline constexpr uint32_t kSpareCommandReads = 2;

// How a generation counts the reads of those waits.
struct CommandReadCounts {
    uint32_t SpareAfterRelease = kSpareCommandReads;
    bool ReportsFirstRead = false; // a timeout's message otherwise gives only the re-reads
};

// What a synchronised link writes when it is armed: a setting, then the write that launches the operation.
struct StagedWrite {
    const LinkRegister* Register = nullptr;
    uint32_t Value = 0;
    bool Traced = true;
};

class CKeltHwCommon : public CKeltHw {
public:
    // kelt_hwcommon
    NTSTATUS Kelt_HwReadEnableStatus() override;
    NTSTATUS Kelt_HwClockStop() override;
    NTSTATUS Kelt_HwClockResume() override;
    NTSTATUS Kelt_HwConfigureSSPCounter(uint32_t interval) override;

    // kelt_hwcommon_commands
    NTSTATUS Kelt_HwSendCommandImm(uint32_t low, uint32_t high, uint64_t* response, bool deferred,
                                   bool lockHeld) override;
    NTSTATUS Kelt_HwGetPingStatus(uint64_t* pingStatus) override;

    // kelt_hwcommon_rings
    NTSTATUS Kelt_HwConfigureCorb(uint32_t commandCount, const KELT_RING_DESCRIPTOR* ring) override;
    NTSTATUS Kelt_HwResetCorbRWPointers() override;
    NTSTATUS Kelt_HwUpdateCorbSize(uint32_t commandCount) override;
    NTSTATUS Kelt_HwEnableCorbDma() override;
    NTSTATUS Kelt_HwDisableCorbDma() override;
    uint8_t Kelt_HwGetCorbWP() override;
    uint8_t Kelt_HwGetCorbRP() override;
    NTSTATUS Kelt_HwSetCorbWP(uint8_t index) override;
    NTSTATUS Kelt_HwConfigureRirb(uint32_t commandCount, const KELT_RING_DESCRIPTOR* ring) override;
    NTSTATUS Kelt_HwResetRirbRWPointers() override;
    NTSTATUS Kelt_HwUpdateRirbSize() override;
    NTSTATUS Kelt_HwEnableRirbDma(uint8_t responsesPerInterrupt) override;
    NTSTATUS Kelt_HwDisableRirbDma() override;
    uint8_t Kelt_HwGetRirbWP() override;

    // kelt_hwcommon_bulk
    NTSTATUS Kelt_HwEnableBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload) override;

protected:
    // What one interrupt found in the state-change registers. Its service takes out what it has handled.
    struct StateChanges {
        uint32_t Mask8To11;
        uint32_t Mask0To7;
        uint32_t Status8To11;
        uint32_t Status0To7;

        bool Any() const { return (Status8To11 | Status0To7) != 0; }
        // A change bit or an event, and not only the statuses that the devices hold.
        bool HasNews() const
        {
            return (Status0To7 & kDeviceChanged0To7) != 0 || (Status8To11 & (kDeviceChanged8To11 | kEvents8To11)) != 0;
        }
        bool IsUnmasked(uint32_t event) const { return (Mask8To11 & event) != 0; }

        bool Take(uint32_t event)
        {
            const bool pending = (Status8To11 & event) != 0;
            Status8To11 &= ~event;
            return pending;
        }

        // A PING's status is fresher, and covers every device.
        void DropDeviceChanges()
        {
            Status8To11 &= ~kDeviceNibbles8To11;
            Status0To7 = 0;
        }
    };

    CKeltHwCommon(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask, const ManagerRegisters& registers,
                  const ManagerHabits& habits);

    // The link's error reason, among which are the bulk port's errors. Clearing is given the value read.
    virtual uint32_t ReadErrorReason() = 0;
    virtual void ClearErrorReason(uint32_t reason) = 0;

    // kelt_hwcommon. The selection is made before any manager exists. False when no row has the pin configuration.
    static bool SelectLinks(void* registerBase, std::span<const PinSelection> table, ControllerSelection* selection);
    static void LogSelection(const ControllerSelection* selection);

    void SetBits(const GlobalRegister& reg, uint32_t bits) { RegWrite(reg, RegRead(reg) | bits); }
    void ClearBits(const GlobalRegister& reg, uint32_t bits) { RegWrite(reg, RegRead(reg) & ~bits); }
    void SetBits(const LinkRegister& reg, uint32_t bits) { RegWriteSdw(reg, RegReadSdw(reg) | bits); }
    void ClearBits(const LinkRegister& reg, uint32_t bits) { RegWriteSdw(reg, RegReadSdw(reg) & ~bits); }

    // On some parts an error reason clears where ones are written to it, on others where 0 is. The value read,
    // then 0, clears it under either rule.
    void ClearReason(const GlobalRegister& reg, uint32_t read)
    {
        RegWrite(reg, read);
        RegWrite(reg, 0);
    }
    void ClearReason(const LinkRegister& reg, uint32_t read)
    {
        RegWriteSdw(reg, read);
        RegWriteSdw(reg, 0);
    }

    void StageSynchronisedOperation(StagedWrite launch, StagedWrite setting = {});
    bool LaunchStagedOperation();

    bool WaitForEnableStatus(const LinkRegister& status, bool enabled);
    NTSTATUS ConfirmControllerEnabled();
    NTSTATUS FinishBusReset();
    NTSTATUS WriteDeviceState(DEVICE_POWER_STATE state);
    uint32_t WithClockDivider(uint32_t control, std::optional<BusClock> clock) const;
    void WriteClockDivider(const LinkRegister& control, std::optional<BusClock> clock);
    NTSTATUS AddDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, bool splitCapable);

    // Without a buffer, all of the registers are cleared.
    void WriteDmaRing(const DmaRingRegisters& ring, uint32_t displacement, const KELT_BUFFER_PARAMS* buffer,
                      uint32_t burstBytes, uint32_t fifoAddress);

    // kelt_hwcommon_commands
    bool WaitForCommandStatus(uint32_t bit, bool set, uint32_t spareReads = kSpareCommandReads,
                              uint32_t* lastRead = nullptr);
    KELT_BUS_WORD ReadResponse();
    bool ReleaseResponse();
    NTSTATUS SendPing(uint64_t* response, bool ssp);
    // Under a look, at up to dispatch level: queues what the PING shows.
    NTSTATUS CheckPeripheralsByPing();
    uint64_t ReadKeptPingStatus() const override;
    void LogResponse(uint32_t level, const char* format, KELT_BUS_WORD command, KELT_BUS_WORD response) const;

    // kelt_hwcommon_interrupts
    StateChanges TakeStateChanges();
    bool TakeLaterStateChanges(uint32_t& rounds, StateChanges& changes, uint32_t& reason);
    void AcknowledgeStateChanges();
    bool TakePendingWake();
    uint32_t TakeErrorReason();
    bool TakeCompletionsAndWake(StateChanges& changes);
    void ReportDeviceChanges(const StateChanges& changes);

    // kelt_hwcommon_bulk. Without a transfer, the registers are cleared.
    void WriteBulkFormat(const KELT_BULK_PAYLOAD_PARAMS* transfer);
    void WriteBulkBuffer(const KELT_BULK_PAYLOAD_PARAMS* transfer);

    CommandReadCounts m_CommandReads;

private:
    // kelt_hwcommon_commands
    uint32_t CommandPollBudget() const;
    NTSTATUS ExchangeCommand(KELT_BUS_WORD command, uint64_t* response, bool deferred);

    // kelt_hwcommon_rings
    void WriteRirbControl(uint8_t responsesPerInterrupt, uint32_t control);

    // kelt_hwcommon_interrupts
    uint32_t TakeStatusWord(const LinkRegister& word, uint32_t changed, uint32_t events);

    // kelt_hwcommon_bulk
    bool SwitchBulkPort(bool enabled);
    NTSTATUS WriteBulkChannels(uint8_t device, uint8_t bank, uint8_t channels);
    void MarkBulkPort(uint8_t device, bool active);
    NTSTATUS OpenBulkChannel(const KELT_BULK_PAYLOAD_PARAMS& transfer, KELT_BANKS banks);
    NTSTATUS WaitForBulkTransfer(const KELT_BULK_PAYLOAD_PARAMS& transfer);
    bool IsBulkTransferDone();
    void ForgetEarlierBulkTransfers();
    void CloseBulkChannel(uint8_t device, KELT_BANKS banks);
    NTSTATUS CollectBulkErrors();

    const ManagerRegisters& m_Registers;
    const ManagerHabits& m_Habits;

    StagedWrite m_StagedSetting;
    StagedWrite m_StagedLaunch;

    // The bulk errors that the interrupt service has cleared since the transfer began, and whether it
    // has taken the transfer's done event, which comes with them.
    std::atomic<uint32_t> m_ServicedBulkErrors = 0;
    std::atomic<bool> m_ServicedBulkDone = false;
    // A transfer that stopped waiting for its done event before it came: the event may still come.
    bool m_BulkDoneOwed = false;
};
